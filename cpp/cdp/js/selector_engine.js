(sel, mode, value) => {
  // The selector engine: evaluated afresh on every poll in a frame's isolated world, so it keeps
  // no state except the remembered target (of a click or fill check) on the world's global object. `value` is the
  // text of a fill (mode fill), or the options of the other modes that take any.

  // ---- Text normalisation and matching -------------------------------------------------------

  const norm = (s) => String(s == null ? '' : s).replace(/\s+/g, ' ').trim();

  // A double-quoted JSON literal, optionally followed by one suffix letter.
  const QUOTED = /^"((?:[^"\\]|\\.)*)"([a-z]?)$/s;

  // Builds {contains, is} for a text body. The quoted form is exact unless suffixed with `i`;
  // anything else is a case-insensitive substring match.
  const textMatcher = (body) => {
    let wanted = body;
    let exact = false;
    const m = QUOTED.exec(body);
    if (m && (m[2] === '' || m[2] === 'i')) {
      wanted = JSON.parse('"' + m[1] + '"');
      exact = m[2] === '';
    }
    wanted = norm(wanted);
    if (exact) {
      return { contains: (t) => t.includes(wanted), is: (t) => t === wanted };
    }
    const lower = wanted.toLowerCase();
    const contains = (t) => t.toLowerCase().includes(lower);
    return { contains, is: contains };
  };

  const isInputButton = (el) =>
    el.tagName === 'INPUT' && ['button', 'submit', 'reset'].includes(String(el.type).toLowerCase());

  // The text engine looks at the `type` attribute (not the property) for input buttons.
  const isInputButtonAttr = (el) =>
    el.tagName === 'INPUT' &&
    ['button', 'submit', 'reset'].includes((el.getAttribute('type') || '').toLowerCase());

  const NO_TEXT = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE']);

  // The text a reader sees: input buttons contribute their value, scripts and styles nothing.
  const shownText = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.data;
    if (node.nodeType !== Node.ELEMENT_NODE) return '';
    if (NO_TEXT.has(node.tagName)) return '';
    if (isInputButton(node)) return ' ' + node.value + ' ';
    let out = '';
    for (const child of node.childNodes) out += shownText(child);
    return out;
  };

  // ---- Document order ------------------------------------------------------------------------

  const byDocumentOrder = (a, b) => {
    if (a === b) return 0;
    return a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
  };

  // ---- Roles and accessible names ------------------------------------------------------------

  const SIMPLE_ROLES = {
    BUTTON: 'button', SUMMARY: 'button', TEXTAREA: 'textbox', H1: 'heading', H2: 'heading',
    H3: 'heading', H4: 'heading', H5: 'heading', H6: 'heading', OPTION: 'option', UL: 'list',
    OL: 'list', LI: 'listitem', NAV: 'navigation', MAIN: 'main', HEADER: 'banner',
    FOOTER: 'contentinfo', ASIDE: 'complementary', FORM: 'form', TABLE: 'table', TR: 'row',
    TD: 'cell', TH: 'columnheader', DIALOG: 'dialog', ARTICLE: 'article', HR: 'separator',
    PROGRESS: 'progressbar', FIELDSET: 'group',
  };

  const INPUT_ROLES = {
    button: 'button', submit: 'button', reset: 'button', image: 'button', checkbox: 'checkbox',
    radio: 'radio', range: 'slider', number: 'spinbutton',
  };

  const implicitRole = (el) => {
    const tag = el.tagName;
    if (tag === 'A' || tag === 'AREA') return el.hasAttribute('href') ? 'link' : null;
    if (tag === 'INPUT') {
      const type = (el.getAttribute('type') || '').toLowerCase();
      if (INPUT_ROLES[type]) return INPUT_ROLES[type];
      const listed = el.hasAttribute('list');
      if (type === 'search') return listed ? 'combobox' : 'searchbox';
      if (['', 'text', 'email', 'tel', 'url'].includes(type)) return listed ? 'combobox' : 'textbox';
      return null;
    }
    if (tag === 'SELECT') return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
    if (tag === 'IMG') return el.getAttribute('alt') === '' ? 'presentation' : 'img';
    return SIMPLE_ROLES[tag] || null;
  };

  const roleOf = (el) => {
    const explicit = (el.getAttribute('role') || '').trim().toLowerCase();
    if (explicit) return explicit.split(/\s+/)[0];
    return implicitRole(el);
  };

  const NAMED_FROM_CONTENT = new Set([
    'button', 'link', 'heading', 'cell', 'columnheader', 'option', 'listitem', 'tab', 'menuitem',
    'checkbox', 'radio', 'switch', 'treeitem', 'row',
  ]);

  const isImageInput = (el) => el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'image';

  // The name an element's content gives; hidden parts give nothing.
  const contentName = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return node.data;
    if (node.nodeType !== Node.ELEMENT_NODE) return '';
    if (node.getAttribute('aria-hidden') === 'true') return '';
    const style = getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden') return '';
    const label = norm(node.getAttribute('aria-label'));
    if (label) return label;
    if (node.tagName === 'IMG' || isImageInput(node)) return node.getAttribute('alt') || '';
    if (isInputButton(node)) return node.value;
    return childrenName(node);
  };

  // The content names of a node's children, joined. Most named elements hold one text node.
  const childrenName = (node) => {
    const first = node.firstChild;
    if (first === null) return '';
    if (first.nextSibling === null) return contentName(first);
    // A sibling walk: Array.from over a NodeList costs several times as much in V8.
    const parts = [];
    for (let child = first; child !== null; child = child.nextSibling) parts.push(contentName(child));
    return parts.join(' ');
  };

  // Text of the elements named by aria-labelledby; ids that name nothing are skipped.
  const labelledByText = (el) => {
    const ids = el.getAttribute('aria-labelledby');
    if (ids == null) return '';
    const doc = el.ownerDocument;
    const pieces = [];
    for (const id of ids.split(/\s+/)) {
      if (!id) continue;
      const target = doc.getElementById(id);
      if (target) pieces.push(target.textContent);
    }
    return norm(pieces.join(' '));
  };

  // `labels` searches the whole tree scope on each use, so skip it in scopes (documents or
  // shadow roots) that hold no <label> at all, checked once per scope for this call.
  const scopesWithLabels = new Map();
  const labelsOf = (el) => {
    const scope = el.getRootNode();
    if (!scopesWithLabels.has(scope)) {
      scopesWithLabels.set(scope, !scope.querySelector || scope.querySelector('label') !== null);
    }
    if (!scopesWithLabels.get(scope) || !el.labels) return [];
    return Array.from(el.labels);
  };

  // `role` is the element's role when the caller knows it already.
  const accessibleName = (el, role = roleOf(el)) => {
    const byIds = labelledByText(el);
    if (byIds) return byIds;
    const ariaLabel = norm(el.getAttribute('aria-label'));
    if (ariaLabel) return ariaLabel;
    const labels = labelsOf(el);
    if (labels.length) return norm(labels.map((l) => l.textContent).join(' '));
    if (isInputButton(el)) {
      const value = norm(el.value);
      if (value) return value;
      const type = String(el.type).toLowerCase();
      return type === 'submit' ? 'Submit' : type === 'reset' ? 'Reset' : '';
    }
    if (el.tagName === 'IMG' || el.tagName === 'AREA' || isImageInput(el)) {
      const alt = norm(el.getAttribute('alt'));
      if (alt) return alt;
    }
    if (NAMED_FROM_CONTENT.has(role)) {
      const content = norm(childrenName(el));
      if (content) return content;
    }
    return norm(el.getAttribute('placeholder')) || norm(el.getAttribute('title'));
  };

  // In the accessibility tree: laid out, not visibility-hidden, not under aria-hidden.
  const isRendered = (el) => {
    if (el.getClientRects().length === 0) return false;
    if (getComputedStyle(el).visibility === 'hidden') return false;
    // One native ancestor search instead of an attribute read per ancestor.
    return el.closest('[aria-hidden="true"]') === null;
  };

  // ---- Engines: (body, root, first) -> elements inside root, in document order -----------------

  const collect = (root, first, test) => {
    const out = [];
    for (const el of root.querySelectorAll('*')) {
      if (!test(el)) continue;
      out.push(el);
      if (first) break;
    }
    return out;
  };

  const cssEngine = (body, root, first) => {
    if (first) {
      const el = root.querySelector(body);
      return el ? [el] : [];
    }
    return Array.from(root.querySelectorAll(body));
  };

  const SKIPPED_CHILDREN = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD']);

  // Deepest match wins: an element is a match only when nothing inside it matched.
  const textEngine = (body, root, first) => {
    const matcher = textMatcher(body);
    const start = root.nodeType === Node.DOCUMENT_NODE ? root.body : root;
    const out = [];
    if (!start) return out;
    const visit = (el) => {
      if (isInputButtonAttr(el)) {
        if (matcher.is(norm(el.value))) {
          out.push(el);
          return true;
        }
        return false;
      }
      const text = norm(el.textContent);
      // A button's value is not part of textContent, so a subtree holding one stays in play.
      if (!matcher.contains(text) &&
          !Array.from(el.querySelectorAll('input')).some(isInputButtonAttr)) {
        return false;
      }
      let inner = false;
      for (const child of el.children) {
        if (SKIPPED_CHILDREN.has(child.tagName)) continue;
        if (visit(child)) {
          inner = true;
          if (first) break;
        }
      }
      if (inner) return true;
      if (matcher.is(text)) {
        out.push(el);
        return true;
      }
      return false;
    };
    visit(start);
    return first ? out.slice(0, 1) : out;
  };

  const placeholderEngine = (body, root, first) => {
    const matcher = textMatcher(body);
    return collect(root, first,
      (el) => el.hasAttribute('placeholder') && matcher.is(norm(el.getAttribute('placeholder'))));
  };

  const testidEngine = (body, root, first) => {
    const wanted = body.startsWith('"') ? JSON.parse(body) : body;
    return collect(root, first, (el) => el.getAttribute('data-testid') === wanted);
  };

  const ROLE_BODY = /^([A-Za-z0-9_-]+)(?:\[name=("(?:[^"\\]|\\.)*")(s?)\])?$/s;

  const roleEngine = (body, root, first) => {
    const m = ROLE_BODY.exec(body);
    if (!m) {
      throw new SyntaxError(
        'expected role=button or role=button[name="Save"], got ' + body);
    }
    const role = m[1].toLowerCase();
    let nameTest = null;
    if (m[2] !== undefined) {
      const wanted = norm(JSON.parse(m[2]));
      const lower = wanted.toLowerCase();
      nameTest = m[3] === 's'
        ? (name) => name === wanted
        : (name) => name.toLowerCase().includes(lower);
    }
    // Cheap checks first: the role, then the name, and layout (the costliest) last.
    return collect(root, first, (el) =>
      roleOf(el) === role && (!nameTest || nameTest(accessibleName(el, role))) && isRendered(el));
  };

  const labelEngine = (body, root, first) => {
    const matcher = textMatcher(body);
    return collect(root, first, (el) => {
      const texts = [labelledByText(el), norm(el.getAttribute('aria-label'))];
      for (const label of labelsOf(el)) texts.push(norm(label.textContent));
      return texts.some((t) => t !== '' && matcher.is(t));
    });
  };

  const ENGINES = {
    css: cssEngine, text: textEngine, role: roleEngine, label: labelEngine,
    placeholder: placeholderEngine, testid: testidEngine,
  };
  const PREFIXES = ['css', 'text', 'role', 'label', 'placeholder', 'testid', 'nth', 'has-text'];

  // ---- Parsing and resolving a chain ---------------------------------------------------------

  // Splits on `>>` outside quotes; quotes are kept, and a backslash escapes inside them.
  const splitParts = (s) => {
    const parts = [];
    let current = '';
    let quote = null;
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (quote) {
        current += c;
        if (c === '\\' && i + 1 < s.length) current += s[++i];
        else if (c === quote) quote = null;
      } else if (c === '"' || c === "'") {
        quote = c;
        current += c;
      } else if (c === '>' && s[i + 1] === '>') {
        parts.push(current.trim());
        current = '';
        i++;
      } else {
        current += c;
      }
    }
    parts.push(current.trim());
    return parts;
  };

  const parsePart = (part) => {
    const eq = part.indexOf('=');
    if (eq > 0) {
      const name = part.slice(0, eq);
      if (PREFIXES.includes(name)) return { engine: name, body: part.slice(eq + 1) };
    }
    return { engine: 'css', body: part };
  };

  // Every match, in document order; with `onlyFirst`, the last step stops at its first match.
  const findAll = (selector, onlyFirst) => {
    const parts = splitParts(selector);
    let list = null; // null: nothing searched yet
    parts.forEach((part, index) => {
      const { engine, body } = parsePart(part);
      if (engine === 'nth' || engine === 'has-text') {
        if (list === null) throw new SyntaxError(engine + '= needs a selector before it');
        if (engine === 'nth') {
          const n = Number(body);
          if (!Number.isInteger(n)) throw new SyntaxError('nth= expects an integer, got ' + body);
          const at = n < 0 ? list.length + n : n;
          list = at >= 0 && at < list.length ? [list[at]] : [];
        } else {
          const matcher = textMatcher(body);
          list = list.filter((el) => matcher.contains(norm(shownText(el))));
        }
        return;
      }
      const search = ENGINES[engine];
      const first = onlyFirst && index === parts.length - 1;
      if (list === null) {
        list = search(body, document, first);
      } else {
        const found = new Set();
        for (const root of list) for (const el of search(body, root, first)) found.add(el);
        list = Array.from(found).sort(byDocumentOrder);
      }
    });
    return list || [];
  };
  const find = (selector) => findAll(selector, true)[0] || null;

  // ---- Modes ---------------------------------------------------------------------------------

  const fail = (reason) => ({ ok: false, reason });

  const isVisible = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };

  const isDisabled = (el) => {
    if (el.matches(':disabled')) return true;
    for (let e = el; e; e = e.parentElement) {
      if (e.getAttribute('aria-disabled') === 'true') return true;
    }
    return false;
  };

  const NOT_TYPABLE = ['button', 'submit', 'reset', 'checkbox', 'radio', 'file', 'image', 'range',
    'color', 'hidden'];
  const isTypable = (el) =>
    el.tagName === 'TEXTAREA' ||
    (el.tagName === 'INPUT' && !NOT_TYPABLE.includes(String(el.type).toLowerCase()));

  // Inputs whose value typing cannot produce (the browser ignores the text or the control has no
  // text at all): a fill sets their value. Each entry refuses a value the browser would not take
  // as written, which the value setter would otherwise quietly replace with '' or a default.
  const FLOAT = /^-?(?:\d+(?:\.\d+)?|\.\d+)(?:[eE][-+]?\d+)?$/;
  // Date and time controls sanitise a value they cannot parse to ''; a detached input of the
  // same type tells without touching the target.
  const parses = (type) => (v) => {
    const probe = document.createElement('input');
    probe.type = type;
    probe.value = v;
    return v === '' || probe.value !== '';
  };
  const SET_DIRECTLY = {
    date: parses('date'), time: parses('time'), 'datetime-local': parses('datetime-local'),
    month: parses('month'), week: parses('week'),
    // These always hold a value, so '' is malformed too; a range clamps and steps a number.
    color: (v) => /^#[0-9a-f]{6}$/i.test(v), range: (v) => FLOAT.test(v),
  };
  const setsDirectly = (el) =>
    el.tagName === 'INPUT' && Object.hasOwn(SET_DIRECTLY, String(el.type).toLowerCase());

  const scrollIntoView = (el) => {
    if (el.scrollIntoViewIfNeeded) el.scrollIntoViewIfNeeded(true);
    else el.scrollIntoView({ block: 'center', inline: 'center' });
  };

  // The element's box once it has kept still: read now, and again once the page has rendered a
  // new frame and at least a 60 Hz frame's time has passed, so that neither a rendered animation
  // nor motion driven by a timer of up to that period goes unseen (a box that moved by a pixel
  // or more in between is null: still moving). A page that renders no frames (hidden, throttled)
  // ends the wait on a short timer instead of hanging.
  const STILL_TOLERANCE = 1;
  const MIN_GAP_MS = 17;
  const FRAME_FALLBACK_MS = 50;
  const settled = (el) => {
    const before = el.getBoundingClientRect();
    const start = performance.now();
    return new Promise((resolve) => {
      let finished = false;
      const finish = () => {
        if (finished) return;
        finished = true;
        const after = el.getBoundingClientRect();
        const still = ['x', 'y', 'width', 'height'].every(
          (k) => Math.abs(after[k] - before[k]) < STILL_TOLERANCE);
        resolve(still ? after : null);
      };
      requestAnimationFrame(() => {
        const left = MIN_GAP_MS - (performance.now() - start);
        if (left <= 0) finish();
        else setTimeout(finish, left);
      });
      setTimeout(finish, FRAME_FALLBACK_MS);
    });
  };

  const changed = (target) => {
    target.dispatchEvent(new Event('input', { bubbles: true }));
    target.dispatchEvent(new Event('change', { bubbles: true }));
  };

  const NOT_CHECKABLE = 'not a checkbox or radio button';
  const CHECK_ROLES = new Set(['checkbox', 'radio', 'switch', 'menuitemcheckbox', 'menuitemradio']);
  const TEXT_ROLES = new Set(['textbox', 'searchbox', 'combobox', 'spinbutton']);
  const roleAttr = (el) => (el.getAttribute('role') || '').trim().toLowerCase();
  const isRadio = (el) =>
    (el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'radio') || roleAttr(el) === 'radio';
  // true or false for a checkbox, radio button or element with a checkable role; null otherwise.
  const checkedState = (el) => {
    if (el.tagName === 'INPUT' && ['checkbox', 'radio'].includes(String(el.type).toLowerCase())) {
      return el.checked;
    }
    if (CHECK_ROLES.has(roleAttr(el))) return el.getAttribute('aria-checked') === 'true';
    return null;
  };
  const isFormField = (el) => ['INPUT', 'TEXTAREA', 'SELECT'].includes(el.tagName);
  const isReadOnly = (el) => {
    if (['INPUT', 'TEXTAREA'].includes(el.tagName) && el.readOnly) return true;
    return el.getAttribute('aria-readonly') === 'true';
  };
  // innerText for elements that lay out text, textContent for others (SVG).
  const innerTextOf = (el) => (el instanceof HTMLElement ? el.innerText : el.textContent);

  // An event of the interface its type belongs to, bubbling, cancelable and composed unless
  // `init` says otherwise.
  const EVENT_CLASSES = [
    [/^(auxclick|click|contextmenu|dblclick|mouse(down|enter|leave|move|out|over|up))$/, 'MouseEvent'],
    [/^(got|lost)pointercapture$|^pointer/, 'PointerEvent'],
    [/^key(down|press|up)$/, 'KeyboardEvent'],
    [/^(blur|focus|focusin|focusout)$/, 'FocusEvent'],
    [/^drag|^drop$/, 'DragEvent'],
    [/^wheel$/, 'WheelEvent'],
    [/^(beforeinput|input)$/, 'InputEvent'],
    [/^touch/, 'TouchEvent'],
    [/^composition/, 'CompositionEvent'],
  ];
  const makeEvent = (type, init) => {
    const options = Object.assign({ bubbles: true, cancelable: true, composed: true }, init || {});
    for (const [pattern, name] of EVENT_CLASSES) {
      if (pattern.test(type) && typeof globalThis[name] === 'function') {
        if (name === 'DragEvent' && !options.dataTransfer) options.dataTransfer = new DataTransfer();
        return new globalThis[name](type, options);
      }
    }
    return new Event(type, options);
  };

  // Fill and changed act on the element the last click or editable check approved, not a fresh
  // match, so a fill types into the very element that was checked.
  if (mode === 'fill' || mode === 'changed') {
    const target = globalThis.__tamberlindTarget;
    if (!target || !target.isConnected) return fail('element was removed after the click');
    if (mode === 'changed') {
      changed(target);
      return { ok: true };
    }
    if (setsDirectly(target)) {
      const type = String(target.type).toLowerCase();
      const text = String(value);
      if (!SET_DIRECTLY[type](text)) {
        return fail('Malformed value ' + JSON.stringify(text) + ' for input of type "' + type + '"');
      }
      if (target.readOnly === true) return fail('element is read-only');
      target.focus();
      target.value = text;
      changed(target);
      return { ok: true, done: true };
    }
    // Anything else is typed into: emptied (or its contents selected) and focused here, typed
    // into next, then told of the change.
    if (!isTypable(target) && !target.isContentEditable) {
      return fail('not an <input>, <textarea> or contenteditable element');
    }
    if (target.readOnly === true) return fail('element is read-only');
    target.focus();
    if (target.isContentEditable) {
      // Select the contents so the text typed next replaces them.
      const selection = target.ownerDocument.getSelection();
      selection.removeAllRanges();
      const range = target.ownerDocument.createRange();
      range.selectNodeContents(target);
      selection.addRange(range);
    } else {
      target.value = '';
    }
    const active = target.getRootNode().activeElement;
    if (!active || !(active === target || target.contains(active))) {
      return fail('element did not take focus');
    }
    return { ok: true };
  }

  // After a click meant to change a checkbox: its state now.
  if (mode === 'checked') {
    const target = globalThis.__tamberlindTarget;
    if (!target || !target.isConnected) return fail('element was removed after the click');
    return { ok: true, value: checkedState(target) };
  }

  // After the mouse moved to a click point: whether the point still hits the checked element
  // (a hover effect may have moved it).
  if (mode === 'hit') {
    const target = globalThis.__tamberlindTarget;
    if (!target || !target.isConnected) return fail('element was removed after the check');
    const hit = target.ownerDocument.elementFromPoint(value.x, value.y);
    if (hit === target || target.contains(hit)) return { ok: true };
    if (!hit) return fail('the point left the viewport when the mouse moved there');
    const tag = hit.tagName.toLowerCase();
    return fail('obscured by <' + tag + (hit.id ? '#' + hit.id : '') + '> once the mouse was there');
  }

  const opts = value || {};
  let el;
  let matches = null;
  try {
    if (mode === 'count' || mode === 'all') matches = findAll(sel, false);
    else el = find(sel);
  } catch (e) {
    return { ok: false, fatal: true, reason: 'invalid selector: ' + (e && e.message !== undefined ? e.message : String(e)) };
  }

  // Reads of every match and of states answer at once, whether anything matches or not.
  if (mode === 'count') return { ok: true, value: matches.length };
  if (mode === 'all') {
    return { ok: true, value: matches.map((m) => (opts.inner ? innerTextOf(m) : m.textContent)) };
  }
  if (mode === 'state') {
    if (opts.state === 'visible') return { ok: true, value: !!el && isVisible(el) };
    if (opts.state === 'hidden') return { ok: true, value: !el || !isVisible(el) };
    if (!el) return { ok: false, fatal: true, reason: 'no element matches selector' };
    if (opts.state === 'enabled' || opts.state === 'disabled') {
      return { ok: true, value: isDisabled(el) === (opts.state === 'disabled') };
    }
    if (opts.state === 'checked') {
      const state = checkedState(el);
      if (state === null) return { ok: false, fatal: true, reason: NOT_CHECKABLE };
      return { ok: true, value: state };
    }
    if (opts.state === 'editable') {
      if (!isFormField(el) && !el.isContentEditable && !TEXT_ROLES.has(roleAttr(el))) {
        return { ok: false, fatal: true, reason: 'not an <input>, <textarea>, <select> or contenteditable element' };
      }
      return { ok: true, value: !isDisabled(el) && !isReadOnly(el) };
    }
    return { ok: false, fatal: true, reason: 'unknown state ' + opts.state };
  }
  if (!el) return fail('no element matches selector');

  // Element reads: the element need only be attached.
  if (mode === 'read') {
    switch (opts.read) {
      case 'innerText':
        if (!(el instanceof HTMLElement)) return { ok: false, fatal: true, reason: 'not an HTML element' };
        return { ok: true, value: el.innerText };
      case 'innerHTML':
        return { ok: true, value: el.innerHTML };
      case 'attribute':
        return { ok: true, value: el.getAttribute(opts.name) };
      case 'inputValue':
        if (!isFormField(el)) {
          return { ok: false, fatal: true, reason: 'not an <input>, <textarea> or <select> element' };
        }
        return { ok: true, value: el.value };
      default:
        return { ok: false, fatal: true, reason: 'unknown read ' + opts.read };
    }
  }
  // A file input takes files on a hidden element too: most pages style a button over one.
  if (mode === 'files') {
    if (el.tagName !== 'INPUT' || String(el.type).toLowerCase() !== 'file') {
      return { ok: false, fatal: true, reason: 'not an <input type=file> element' };
    }
    if (opts.count > 1 && !el.multiple) {
      return { ok: false, fatal: true, reason: 'the file input takes one file, not ' + opts.count };
    }
    return { ok: true };
  }
  if (mode === 'focus') {
    el.focus();
    return { ok: true };
  }
  if (mode === 'blur') {
    el.blur();
    return { ok: true };
  }
  if (mode === 'dispatch') {
    el.dispatchEvent(makeEvent(String(opts.type), opts.init));
    return { ok: true };
  }

  if (mode === 'element') return el;
  if (mode === 'attached') return { ok: true, text: el.textContent };
  if (mode === 'rect') {
    if (!isVisible(el)) return { ok: true, box: null };
    const r = el.getBoundingClientRect();
    return { ok: true, box: { x: r.x, y: r.y, width: r.width, height: r.height } };
  }
  // A forced click skips every check but needs a point: the element's, as it is now.
  if (mode === 'click' && opts.force) {
    if (opts.check !== undefined) {
      const state = checkedState(el);
      if (state === null) return { ok: false, fatal: true, reason: NOT_CHECKABLE };
      if (state === opts.check) return { ok: true, already: true };
    }
    scrollIntoView(el);
    const r = el.getBoundingClientRect();
    globalThis.__tamberlindTarget = el;
    const p = opts.position;
    return { ok: true, x: r.x + (p ? p.x : r.width / 2), y: r.y + (p ? p.y : r.height / 2) };
  }
  if (!isVisible(el)) return fail('hidden');
  if (mode === 'visible') return { ok: true, text: el.textContent };
  // Options of a <select>, by value, label or index; each wanted one must be there (options
  // that are not there yet are waited for). Selects them, tells the page, and returns the
  // selected values.
  if (mode === 'select') {
    if (el.tagName !== 'SELECT') return { ok: false, fatal: true, reason: 'not a <select> element' };
    if (isDisabled(el)) return fail('disabled');
    const options = Array.from(el.options);
    const picked = [];
    const want = (list, test, what) => {
      for (const wanted of list || []) {
        const option = options.find((o, i) => test(o, i, wanted));
        if (!option) return 'no option with ' + what + ' ' + JSON.stringify(wanted);
        if (!picked.includes(option)) picked.push(option);
      }
      return null;
    };
    const missing =
      want(opts.values, (o, i, w) => o.value === w, 'value') ||
      want(opts.labels, (o, i, w) => o.label === w || norm(o.textContent) === norm(w), 'label') ||
      want(opts.indexes, (o, i, w) => i === w, 'index');
    if (missing) return fail(missing);
    if (!el.multiple && picked.length > 1) {
      return { ok: false, fatal: true, reason: 'the <select> takes one option, not ' + picked.length };
    }
    if (el.multiple) {
      for (const o of options) o.selected = picked.includes(o);
    } else if (picked.length) {
      picked[0].selected = true;
    } else {
      el.selectedIndex = -1;
    }
    changed(el);
    return { ok: true, value: Array.from(el.selectedOptions).map((o) => o.value) };
  }
  // A fill's check: the field is typed into after a focus, not a click, so only what typing
  // needs is checked. Kinds of element that can never be filled end the wait at once.
  if (mode === 'editable') {
    if (isDisabled(el)) return fail('disabled');
    if (!setsDirectly(el) && !isTypable(el) && !el.isContentEditable) {
      return { ok: false, fatal: true, reason: 'not an <input>, <textarea> or contenteditable element' };
    }
    if (el.readOnly === true) return { ok: false, fatal: true, reason: 'element is read-only' };
    globalThis.__tamberlindTarget = el;
    return { ok: true };
  }
  if (mode === 'box') {
    scrollIntoView(el);
    return settled(el).then((r) =>
      r ? { ok: true, x: r.x, y: r.y, width: r.width, height: r.height } : fail('still moving'));
  }

  // Click check (also for any unknown mode name). Options: `position` (the point relative to
  // the element's top-left corner; the centre when absent), `enabled: false` (a hover, which
  // disabled elements also take), `check` (the state a check or uncheck wants: a checkbox
  // already in it needs no click).
  if (opts.check !== undefined) {
    const state = checkedState(el);
    if (state === null) return { ok: false, fatal: true, reason: NOT_CHECKABLE };
    if (state === opts.check) return { ok: true, already: true };
    if (!opts.check && isRadio(el)) {
      return { ok: false, fatal: true, reason: 'a radio button cannot be unchecked' };
    }
  }
  if (opts.enabled !== false && isDisabled(el)) return fail('disabled');
  scrollIntoView(el);
  return settled(el).then((r) => {
    if (!r) return fail('still moving');
    if (!el.isConnected) return fail('no element matches selector');
    const p = opts.position;
    const x = r.x + (p ? p.x : r.width / 2);
    const y = r.y + (p ? p.y : r.height / 2);
    const hit = el.ownerDocument.elementFromPoint(x, y);
    if (!hit) return fail(p ? 'the point is outside the viewport' : 'centre is outside the viewport');
    if (hit !== el && !el.contains(hit)) {
      const tag = hit.tagName.toLowerCase();
      return fail(hit.id ? 'obscured by <' + tag + '#' + hit.id + '>' : 'obscured by <' + tag + '>');
    }
    globalThis.__tamberlindTarget = el;
    return { ok: true, x, y };
  });
}
