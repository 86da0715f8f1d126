(sel, mode, value, loose) => {
  // The selector engine: installed once in a frame's isolated world and called by name; its body
  // runs afresh on every call, so it keeps no state except the remembered target (of a click or
  // fill check) on the world's global object. `value` is the text of a fill (mode fill), or the
  // options of the other modes that take any. A mode that acts on one element fails when the
  // selector has several matches, unless `loose` asks for the first.

  // ---- Text normalisation and matching -------------------------------------------------------

  const norm = (s) => String(s == null ? '' : s).replace(/\s+/g, ' ').trim();

  // A double-quoted JSON literal, optionally followed by one suffix letter, or by a slash and
  // regular-expression flags (the builders' form of a pattern: its source as a JSON string).
  const QUOTED = /^"((?:[^"\\]|\\.)*)"([a-z]?|\/[a-z]*)$/s;
  // A pattern as users write one: /source/flags.
  const SLASHED = /^\/(.+)\/([a-z]*)$/s;

  // A regular expression that tests the same on every call (no global or sticky state).
  const pattern = (source, flags) => new RegExp(source, flags.replace(/[gy]/g, ''));

  // Builds {contains, is, prune} for a text body. The quoted form is exact unless suffixed with
  // `i`; a pattern is searched for in the normalised text; anything else is a case-insensitive
  // substring match. `prune` says whether a subtree with this text may hold a match at all: a
  // pattern may match a child's text and not its parent's, so it prunes nothing.
  const textMatcher = (body) => {
    let wanted = body;
    let exact = false;
    const m = QUOTED.exec(body);
    if (m && m[2].startsWith('/')) {
      const re = pattern(JSON.parse('"' + m[1] + '"'), m[2].slice(1));
      const test = (t) => re.test(t);
      return { contains: test, is: test, prune: () => true };
    }
    const slashed = m ? null : SLASHED.exec(body);
    if (slashed) {
      const re = pattern(slashed[1], slashed[2]);
      const test = (t) => re.test(t);
      return { contains: test, is: test, prune: () => true };
    }
    if (m && (m[2] === '' || m[2] === 'i')) {
      wanted = JSON.parse('"' + m[1] + '"');
      exact = m[2] === '';
    }
    wanted = norm(wanted);
    if (exact) {
      const contains = (t) => t.includes(wanted);
      return { contains, is: (t) => t === wanted, prune: contains };
    }
    const lower = wanted.toLowerCase();
    const contains = (t) => t.toLowerCase().includes(lower);
    return { contains, is: contains, prune: contains };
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
  // Roles and names are those Chromium's accessibility tree gives, over a closed vocabulary of
  // implicit roles: elements that only carry a phrasing role (strong, code, paragraph) have none.

  const SVG_NS = 'http://www.w3.org/2000/svg';
  // What inside an <svg> is exposed on its own: links, text, titled parts, focusable parts and
  // parts with ARIA roles or names.
  const SVG_EXPOSED =
    'a, text, [role], [aria-label], [aria-labelledby], [tabindex], :scope * > title';

  // The ARIA roles (and those of the graphics and digital publishing modules, doc-*); a role
  // attribute names the first of its tokens that is one of them.
  const ARIA_ROLES = new Set((
    'alert alertdialog application article banner blockquote button caption cell checkbox code ' +
    'columnheader combobox comment complementary contentinfo definition deletion dialog ' +
    'directory document emphasis feed figure form generic graphics-document graphics-object ' +
    'graphics-symbol grid gridcell group heading image img insertion link list listbox listitem ' +
    'log main mark marquee math menu menubar menuitem menuitemcheckbox menuitemradio meter ' +
    'navigation none note option paragraph presentation progressbar radio radiogroup region row ' +
    'rowgroup rowheader scrollbar search searchbox sectionfooter sectionheader separator slider ' +
    'spinbutton status strong subscript suggestion superscript switch tab table tablist ' +
    'tabpanel term textbox time timer toolbar tooltip tree treegrid treeitem').split(' '));

  // The role the element's `role` attribute names, lower-cased ("image" is another name for
  // img); '' when it names none.
  const explicitRole = (el) => {
    const value = el.getAttribute('role');
    if (value === null) return '';
    for (const token of value.trim().toLowerCase().split(/\s+/)) {
      if (token === 'image') return 'img';
      if (ARIA_ROLES.has(token) || token.startsWith('doc-')) return token;
    }
    return '';
  };
  const isPresentational = (el) => {
    const role = explicitRole(el);
    return role === 'none' || role === 'presentation';
  };

  // The nearest inclusive ancestor matching `selector`, across shadow-tree boundaries.
  const closestComposed = (el, selector) => {
    for (let node = el; node;) {
      const hit = node.closest(selector);
      if (hit) return hit;
      node = node.getRootNode().host || null;
    }
    return null;
  };

  const SIMPLE_ROLES = {
    BUTTON: 'button', SUMMARY: 'button', TEXTAREA: 'textbox', H1: 'heading', H2: 'heading',
    H3: 'heading', H4: 'heading', H5: 'heading', H6: 'heading', OPTION: 'option', UL: 'list',
    OL: 'list', MENU: 'list', NAV: 'navigation', MAIN: 'main', FORM: 'form', TABLE: 'table',
    DIALOG: 'dialog', ARTICLE: 'article', HR: 'separator', PROGRESS: 'progressbar',
    FIELDSET: 'group', DETAILS: 'group', OPTGROUP: 'group', ADDRESS: 'group', HGROUP: 'group',
    FIGURE: 'figure',
  };

  // By the `type` property, which reads an unknown type as "text".
  const INPUT_ROLES = {
    button: 'button', submit: 'button', reset: 'button', image: 'button', file: 'button',
    checkbox: 'checkbox', radio: 'radio', range: 'slider', number: 'spinbutton',
    text: 'textbox', email: 'textbox', tel: 'textbox', url: 'textbox', password: 'textbox',
    search: 'searchbox',
  };

  // Header and footer are page landmarks only outside sectioning content and main; an aside is
  // complementary outside sectioning content, or anywhere once it has a name.
  const PAGE_SCOPED = 'article,aside,main,nav,section,[role=article],[role=complementary],' +
    '[role=main],[role=navigation],[role=region]';
  const ASIDE_SCOPED = 'article,aside,nav,section,[role=article],[role=complementary],' +
    '[role=navigation],[role=region]';
  const insideOf = (el, selector) =>
    el.parentElement !== null && el.parentElement.closest(selector) !== null;

  // A header cell without a scope is a row header when data cells with content stand next to it
  // or at either end of its row (or next to an end, past an empty corner cell).
  const filledDataCell = (cell) => cell !== null && cell.tagName === 'TD' && cell.hasChildNodes();
  const headerCellRole = (th) => {
    const scope = (th.getAttribute('scope') || '').toLowerCase();
    if (scope === 'row' || scope === 'rowgroup') return 'rowheader';
    if (scope === 'col' || scope === 'colgroup') return 'columnheader';
    const prev = th.previousElementSibling;
    const next = th.nextElementSibling;
    if (prev === null && next === null) return 'columnheader';
    if (prev !== null && next !== null && prev.tagName === 'TH' && next.tagName === 'TH') {
      return 'columnheader';
    }
    if (filledDataCell(prev) || filledDataCell(next)) return 'rowheader';
    const row = th.parentElement;
    if (row === null || row.tagName !== 'TR') return 'columnheader';
    const first = row.firstElementChild;
    const last = row.lastElementChild;
    if (filledDataCell(first) || filledDataCell(last) ||
        filledDataCell(first.nextElementSibling) || filledDataCell(last.previousElementSibling)) {
      return 'rowheader';
    }
    return 'columnheader';
  };

  // Rows and cells of a presentational table have no role; cells of a grid are grid cells.
  const tableCellRole = (el) => {
    const table = el.closest('table');
    if (table !== null && isPresentational(table)) return null;
    if (el.tagName === 'TR') return 'row';
    if (el.tagName === 'TH') return headerCellRole(el);
    const role = table === null ? '' : explicitRole(table);
    return role === 'grid' || role === 'treegrid' ? 'gridcell' : 'cell';
  };

  // The first child element with the given tag name.
  const firstChild = (el, tag) => {
    for (let c = el.firstElementChild; c !== null; c = c.nextElementSibling) {
      if (c.tagName === tag) return c;
    }
    return null;
  };

  const implicitRole = (el) => {
    const tag = el.tagName;
    const simple = SIMPLE_ROLES[tag];
    if (simple !== undefined) return simple;
    switch (tag) {
      case 'A': case 'AREA': return el.hasAttribute('href') ? 'link' : null;
      case 'INPUT': {
        const type = String(el.type).toLowerCase();
        const role = INPUT_ROLES[type] || null;
        const listed = el.hasAttribute('list') && type !== 'password';
        return listed && (role === 'textbox' || role === 'searchbox') ? 'combobox' : role;
      }
      case 'SELECT': return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
      case 'IMG': {
        // An empty alt makes an image decoration, unless something else names it.
        const decorative = el.getAttribute('alt') === '' && !el.getAttribute('title') &&
          !el.getAttribute('aria-label') && !el.getAttribute('aria-labelledby');
        return decorative ? 'presentation' : 'img';
      }
      case 'TR': case 'TD': case 'TH': return tableCellRole(el);
      case 'LI': {
        // Items of a list given another role (none, menu, tablist) have none of their own.
        const parent = el.parentElement;
        return parent !== null && parent.hasAttribute('role') && explicitRole(parent) !== 'list'
          ? null : 'listitem';
      }
      case 'HEADER': return insideOf(el, PAGE_SCOPED) ? null : 'banner';
      case 'FOOTER': return insideOf(el, PAGE_SCOPED) ? null : 'contentinfo';
      case 'ASIDE':
        return !insideOf(el, ASIDE_SCOPED) || authorName(el) ? 'complementary' : null;
      case 'SECTION': return authorName(el) ? 'region' : null;
    }
    if (el.namespaceURI === SVG_NS) {
      // A drawing is one image unless something inside it is exposed on its own.
      if (tag === 'svg') {
        return el.ownerSVGElement === null && el.querySelector(SVG_EXPOSED) === null ? 'img' : null;
      }
      if (tag === 'a') {
        return el.hasAttribute('href') || el.hasAttribute('xlink:href') ? 'link' : null;
      }
      if (tag === 'g') return firstChild(el, 'title') !== null ? 'group' : null;
    }
    return null;
  };

  // Roles that count only inside the roles they belong to (the nearest ancestor with a role);
  // elsewhere the element has its implicit role.
  const REQUIRED_CONTEXT = {
    option: ['listbox', 'group'], treeitem: ['tree', 'group'], listitem: ['list', 'directory'],
  };
  const parentOf = (el) => el.parentElement || el.getRootNode().host || null;
  const contextRole = (el) => {
    for (let a = parentOf(el); a !== null; a = parentOf(a)) {
      const role = roleOf(a);
      if (role && role !== 'none' && role !== 'presentation' && role !== 'generic') return role;
    }
    return null;
  };

  const roleOf = (el) => {
    const explicit = explicitRole(el);
    if (!explicit) return implicitRole(el);
    const context = REQUIRED_CONTEXT[explicit];
    return context === undefined || context.includes(contextRole(el)) ? explicit : implicitRole(el);
  };

  const NAMED_FROM_CONTENT = new Set([
    'button', 'cell', 'checkbox', 'columnheader', 'gridcell', 'heading', 'link', 'menuitem',
    'menuitemcheckbox', 'menuitemradio', 'option', 'radio', 'rowheader', 'switch', 'tab',
    'tooltip', 'treeitem',
  ]);

  const isImageInput = (el) => el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'image';

  // Reading a pseudo-element's style costs a style resolution, so it is done only for elements
  // that some ::before or ::after rule giving `content` may select. The selectors of such rules,
  // without their pseudo-element, are gathered once a call for each tree scope. A sheet the
  // document may not read, a nested rule, a selector that will not stand alone, or more
  // selectors than are cheaper to test than the pseudo-elements are to read, stand for any
  // element (ANY).
  const PSEUDO_ELEMENT = /::?(?:before|after)\b/i;
  const ANY = '*';
  const MAX_PSEUDO_SELECTORS = 100;

  // Splits a selector list on its top-level commas.
  const selectorList = (text) => {
    const parts = [];
    let depth = 0;
    let quote = null;
    let start = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (quote) {
        if (c === '\\') i++;
        else if (c === quote) quote = null;
      } else if (c === '"' || c === "'") {
        quote = c;
      } else if (c === '(' || c === '[') {
        depth++;
      } else if (c === ')' || c === ']') {
        depth--;
      } else if (c === ',' && depth === 0) {
        parts.push(text.slice(start, i));
        start = i + 1;
      }
    }
    parts.push(text.slice(start));
    return parts;
  };

  // Adds to `out` the element selectors of the pseudo-element rules in `rules`.
  const pseudoSelectors = (rules, out, nested) => {
    for (const rule of rules) {
      if (rule.styleSheet) {
        sheetPseudoSelectors(rule.styleSheet, out); // @import
        continue;
      }
      if (rule.selectorText !== undefined && rule.style && rule.style.content !== '') {
        for (const part of selectorList(rule.selectorText)) {
          const m = PSEUDO_ELEMENT.exec(part);
          if (!m) continue;
          if (nested) {
            out.add(ANY);
            continue;
          }
          // `::before` and `.a ::before` select the pseudo-element of any element.
          const base = part.slice(0, m.index);
          out.add((/(?:^|[\s>+~])$/.test(base) ? base + '*' : base).trim());
        }
      }
      if (rule.cssRules) {
        pseudoSelectors(rule.cssRules, out, nested || rule.selectorText !== undefined);
      }
    }
  };
  const sheetPseudoSelectors = (sheet, out) => {
    let rules;
    try {
      rules = sheet.cssRules;
    } catch {
      out.add(ANY);
      return;
    }
    pseudoSelectors(rules, out, false);
  };

  // The tree scope's pseudo-element rules as one selector list: null when it has none.
  const pseudoScopes = new Map();
  const scopePseudoSelector = (scope) => {
    let selector = pseudoScopes.get(scope);
    if (selector === undefined) {
      const found = new Set();
      for (const list of [scope.styleSheets, scope.adoptedStyleSheets]) {
        for (const sheet of list || []) sheetPseudoSelectors(sheet, found);
      }
      const probe = (scope.ownerDocument || scope).createElement('div');
      for (const one of found) {
        try {
          probe.matches(one);
        } catch {
          found.add(ANY);
        }
      }
      selector = found.size === 0 ? null
        : found.has(ANY) || found.size > MAX_PSEUDO_SELECTORS ? ANY : Array.from(found).join(',');
      pseudoScopes.set(scope, selector);
    }
    return selector;
  };
  const selects = (el, selector) => selector === ANY || (selector !== null && el.matches(selector));
  // A shadow tree's own sheets may give its host pseudo-elements too (:host::before).
  const mayHavePseudo = (el) => {
    const scope = el.getRootNode();
    return selects(el, scopePseudoSelector(scope)) ||
      (scope !== el.ownerDocument && selects(el, scopePseudoSelector(el.ownerDocument))) ||
      (el.shadowRoot !== null && scopePseudoSelector(el.shadowRoot) !== null);
  };

  // The text of a computed `content` value: its strings, or those of its alternative text (after
  // a slash) when it has one. Counters, quotes and images give nothing.
  const contentText = (value) => {
    const parts = [[]];
    let depth = 0; // inside a function such as url(), whose strings are no text
    for (let i = 0; i < value.length; i++) {
      const c = value[i];
      if (c === '(') depth++;
      else if (c === ')') depth--;
      else if (c === '/' && depth === 0) parts.push([]);
      if (c !== '"') continue;
      let s = '';
      for (i++; i < value.length && value[i] !== '"'; i++) {
        if (value[i] !== '\\') {
          s += value[i];
          continue;
        }
        const hex = /^[0-9a-fA-F]{1,6} ?/.exec(value.slice(i + 1, i + 8));
        if (hex) {
          s += String.fromCodePoint(parseInt(hex[0], 16));
          i += hex[0].length;
        } else {
          s += value[++i];
        }
      }
      if (depth === 0) parts[parts.length - 1].push(s);
    }
    return parts[parts.length - 1].join('');
  };

  // Inline boxes run on into their neighbours; anything else, replaced inline elements (images)
  // included, is set apart by spaces.
  const isInline = (display) => display === 'inline' || display === 'contents';
  const apart = (text, display) => (isInline(display) ? text : ' ' + text + ' ');
  const REPLACED = new Set(['IMG', 'svg', 'CANVAS', 'VIDEO', 'AUDIO', 'IFRAME', 'OBJECT', 'EMBED']);

  const pseudoText = (el, which) => {
    const style = getComputedStyle(el, which);
    const content = style.content;
    if (content === 'none' || content === 'normal' || content === '' ||
        style.display === 'none') {
      return '';
    }
    return apart(contentText(content), style.display);
  };

  // The nodes assigned to a slot, or null for any other element or an empty slot (which shows
  // its own children).
  const slotted = (el) => {
    if (el.tagName !== 'SLOT') return null;
    const assigned = el.assignedNodes();
    return assigned.length ? assigned : null;
  };

  // The value a control gives inside another element's name (a field's text, a select's chosen
  // options, a range's value); null for an element that is no such control.
  const TEXT_FIELDS = new Set(['text', 'email', 'tel', 'url', 'search', 'password']);
  const RANGES = new Set(['slider', 'spinbutton', 'progressbar', 'scrollbar', 'meter']);
  const controlValue = (el) => {
    const tag = el.tagName;
    if (tag === 'TEXTAREA') return el.value;
    if (tag === 'SELECT') return Array.from(el.selectedOptions, (o) => o.text).join(' ');
    const type = tag === 'INPUT' ? String(el.type).toLowerCase() : '';
    const role = explicitRole(el);
    const native = tag === 'METER' || tag === 'PROGRESS' || type === 'range' || type === 'number';
    if (native || RANGES.has(role)) {
      const text = el.getAttribute('aria-valuetext') || el.getAttribute('aria-valuenow');
      return text || (native ? String(el.value) : null);
    }
    if (role === 'listbox') {
      const chosen = el.querySelectorAll('[role=option][aria-selected=true]');
      return Array.from(chosen, (o) => norm(o.textContent)).join(' ');
    }
    if (TEXT_FIELDS.has(type)) return el.value;
    if (isInputButton(el)) return buttonValue(el);
    return null;
  };

  const buttonValue = (el) => {
    const value = norm(el.value);
    if (value) return value;
    const type = String(el.type).toLowerCase();
    return type === 'submit' ? 'Submit' : type === 'reset' ? 'Reset' : '';
  };

  // The name an element's own markup gives it beside aria-label (an image's alt, a group's
  // legend, a table's caption, ...), or null when it has none. An alt attribute is the answer
  // even when empty; an empty caption or legend is passed over.
  const nativeName = (el, ctx) => {
    const tag = el.tagName;
    if (tag === 'IMG' || tag === 'AREA') {
      const alt = el.getAttribute('alt');
      return alt === null ? null : norm(alt);
    }
    let text = '';
    if (tag === 'INPUT') {
      if (isImageInput(el)) text = norm(el.getAttribute('alt')) || norm(el.getAttribute('value'));
    } else if (tag === 'FIELDSET' || tag === 'FIGURE') {
      const caption = firstChild(el, tag === 'FIELDSET' ? 'LEGEND' : 'FIGCAPTION');
      text = caption ? norm(textOf(caption, ctx)) : '';
    } else if (tag === 'TABLE') {
      const caption = firstChild(el, 'CAPTION');
      text = (caption && norm(textOf(caption, ctx))) || norm(el.getAttribute('summary'));
    } else if (tag === 'OPTGROUP' || tag === 'OPTION') {
      text = norm(el.getAttribute('label'));
    } else if (el.namespaceURI === SVG_NS) {
      const title = firstChild(el, 'title');
      text = title ? norm(title.textContent) : '';
    }
    return text || null;
  };

  // An element's text inside a name (the element being named, a labelling element, or content
  // met on the way). `ctx.target` is the element being named, which gives nothing as a control
  // inside its own label; `ctx.labelledBy` is set inside an aria-labelledby reference, which
  // follows no further one; `ctx.all` takes hidden content in too (a hidden element referenced
  // by aria-labelledby counts whole).
  const textOf = (el, ctx, style = null) => {
    if (!ctx.labelledBy && el !== ctx.target && el.hasAttribute('aria-labelledby')) {
      const text = labelledByText(el);
      if (text) return text;
    }
    if (el === ctx.target) {
      if (controlValue(el) !== null) return '';
    } else {
      const value = controlValue(el);
      if (value !== null) return value;
    }
    const label = norm(el.getAttribute('aria-label'));
    if (label) return label;
    const native = nativeName(el, ctx);
    if (native !== null) return native;
    if (el.tagName === 'IMG') return norm(el.getAttribute('title'));
    // Content keeps its edge spaces: inline neighbours run on into each other.
    const hidden = !ctx.all && (style || getComputedStyle(el)).visibility !== 'visible';
    return childrenText(el, ctx, hidden);
  };

  // The text of an element's children with its ::before and ::after text. Children are those of
  // the flat tree: an open shadow tree stands in for the light children, and a slot for the
  // nodes assigned to it. Text under a hidden parent gives nothing, though an element inside
  // may show again.
  const childrenText = (el, ctx, hidden) => {
    const pseudo = mayHavePseudo(el);
    let out = pseudo ? pseudoText(el, '::before') : '';
    const add = (child) => {
      if (child.nodeType === Node.TEXT_NODE) {
        if (!hidden) out += child.data;
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        out += childText(child, ctx);
      }
    };
    const list = el.shadowRoot ? el.shadowRoot.childNodes : slotted(el);
    if (list !== null) {
      for (const child of list) add(child);
    } else {
      // A sibling walk: iterating a NodeList costs several times as much in V8.
      for (let child = el.firstChild; child !== null; child = child.nextSibling) add(child);
    }
    return pseudo ? out + pseudoText(el, '::after') : out;
  };

  const childText = (el, ctx) => {
    if (NO_TEXT.has(el.tagName)) return '';
    if (el.tagName === 'BR') return ' ';
    if (!ctx.all && el.getAttribute('aria-hidden') === 'true') return '';
    const style = getComputedStyle(el);
    // Hidden content has no layout to run on in: every element stands apart.
    if (ctx.all) return apart(textOf(el, ctx, style), 'block');
    if (style.display === 'none') return '';
    return apart(textOf(el, ctx, style), REPLACED.has(el.tagName) ? 'block' : style.display);
  };

  // The names of the elements aria-labelledby refers to, looked up in the element's own tree
  // scope; ids that name nothing are skipped.
  const labelledByText = (el) => {
    const ids = el.getAttribute('aria-labelledby');
    if (ids === null) return '';
    const scope = el.getRootNode();
    if (!scope.getElementById) return '';
    const pieces = [];
    for (const id of ids.split(/\s+/)) {
      if (!id) continue;
      const target = scope.getElementById(id);
      // The element itself gives its own value when referred to directly, but not when met
      // inside another referred element.
      const ctx = { target: target === el ? null : el, labelledBy: true };
      if (target) pieces.push(referenceText(target, ctx));
    }
    return norm(pieces.join(' '));
  };

  // A referred element's text: whole when it is hidden, otherwise only its shown parts. Its
  // title counts when nothing else names it.
  const referenceText = (el, ctx) => {
    const text = textOf(el, { ...ctx, all: !isRendered(el) });
    return /\S/.test(text) ? text : norm(el.getAttribute('title'));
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

  // The text of an element's <label> elements, joined; null when it has none.
  const labelText = (el) => {
    const labels = labelsOf(el);
    if (!labels.length) return null;
    const ctx = { target: el, labelledBy: false, all: false };
    return norm(labels.map((l) => (isRendered(l) ? textOf(l, ctx) : '')).join(' '));
  };

  // A name the author gave in attributes: labelled-by, aria-label or title.
  const authorName = (el) =>
    labelledByText(el) || norm(el.getAttribute('aria-label')) || norm(el.getAttribute('title'));

  // Rows are named from their content only in grids, where they are widgets of their own.
  const inGrid = (row) => {
    const table = row.closest('table,[role=grid],[role=treegrid],[role=table]');
    const role = table === null ? '' : explicitRole(table);
    return role === 'grid' || role === 'treegrid';
  };

  // `role` is the element's role when the caller knows it already.
  const accessibleName = (el, role = roleOf(el)) => {
    const byIds = labelledByText(el);
    if (byIds) return byIds;
    const ariaLabel = norm(el.getAttribute('aria-label'));
    if (ariaLabel) return ariaLabel;
    // A label names its control even when empty.
    const labels = labelText(el);
    if (labels !== null) return labels;
    if (isInputButton(el)) return buttonValue(el);
    const ctx = { target: el, labelledBy: false, all: false };
    const native = nativeName(el, ctx);
    if (native !== null) return native;
    if (NAMED_FROM_CONTENT.has(role) || (role === 'row' && inGrid(el))) {
      const content = norm(childrenText(el, ctx, false));
      if (content) return content;
    }
    return norm(el.getAttribute('title')) || norm(el.getAttribute('placeholder')) ||
      (isImageInput(el) ? 'Submit' : '');
  };

  // The description: what aria-describedby refers to, else aria-description, else a title that
  // did not give the name.
  const accessibleDescription = (el, name) => {
    const ids = el.getAttribute('aria-describedby');
    const scope = el.getRootNode();
    if (ids !== null && scope.getElementById) {
      const pieces = [];
      for (const id of ids.split(/\s+/)) {
        const target = id ? scope.getElementById(id) : null;
        if (target) pieces.push(referenceText(target, { target: null, labelledBy: true }));
      }
      const text = norm(pieces.join(' '));
      if (text) return text;
    }
    const own = norm(el.getAttribute('aria-description'));
    if (own) return own;
    const title = norm(el.getAttribute('title'));
    return title && title !== name ? title : '';
  };

  // In the accessibility tree: laid out and visible (which also rules out the content of a closed
  // <details> or of content-visibility: hidden), not under aria-hidden or inert content, and not
  // behind a modal dialog. An option of a closed select counts when its select does, and an
  // element with display: contents when its parent does.
  let modalDialog;
  const isRendered = (el) => {
    if (!el.checkVisibility({ visibilityProperty: true })) {
      const option = el.tagName === 'OPTION' || el.tagName === 'OPTGROUP';
      const select = option ? el.closest('select') : null;
      if (select !== null && roleOf(select) === 'combobox') return isRendered(select);
      const parent = parentOf(el);
      if (parent === null || getComputedStyle(el).display !== 'contents' || !isRendered(parent)) {
        return false;
      }
    }
    if (closestComposed(el, '[aria-hidden="true"],[inert]') !== null) return false;
    if (modalDialog === undefined) {
      const open = el.ownerDocument.querySelectorAll('dialog:modal');
      modalDialog = open.length ? open[open.length - 1] : null;
    }
    return modalDialog === null || closestComposed(el, 'dialog:modal') === modalDialog;
  };

  // ---- Engines: (body, root, limit) -> elements inside root, in document order ---------------
  // A search stops once it has `limit` matches (0: all of them).

  const collect = (root, limit, test) => {
    const out = [];
    for (const el of root.querySelectorAll('*')) {
      if (!test(el)) continue;
      out.push(el);
      if (out.length === limit) break;
    }
    return out;
  };

  // The text of a CSS string argument ("x" or 'x'), or the argument itself when unquoted.
  const cssText = (arg) => {
    const a = arg.trim();
    if (a.length >= 2 && (a[0] === '"' || a[0] === "'") && a[a.length - 1] === a[0]) {
      return a.slice(1, -1).replace(/\\(.)/gs, '$1');
    }
    return a;
  };

  // A case-insensitive substring test over normalised text.
  const looseText = (arg) => {
    const wanted = norm(cssText(arg)).toLowerCase();
    return (t) => t.toLowerCase().includes(wanted);
  };

  // The smallest elements whose text passes: an element whose child element passes too is left
  // to that child.
  const smallest = (test) => (el) =>
    test(norm(shownText(el))) && !Array.from(el.children).some((c) => test(norm(shownText(c))));

  // The pseudo-classes this engine adds to CSS, as tests of one element.
  const EXTENSIONS = {
    'has-text': (arg) => {
      const test = looseText(arg);
      return (el) => test(norm(shownText(el)));
    },
    text: (arg) => smallest(looseText(arg)),
    'text-is': (arg) => {
      const wanted = norm(cssText(arg));
      return smallest((t) => t === wanted);
    },
    visible: () => (el) => isVisible(el),
  };
  const EXTENDED = /:(?:has-text|text-is|text|visible|nth-match)(?![\w-])/i;

  // The index just past the bracket, parenthesis or quote that closes the one at `start`.
  const closing = (text, start) => {
    let depth = 0;
    let quote = null;
    for (let i = start; i < text.length; i++) {
      const c = text[i];
      if (quote) {
        if (c === '\\') i++;
        else if (c === quote) quote = null;
        if (quote === null && depth === 0) return i + 1;
      } else if (c === '"' || c === "'") {
        quote = c;
      } else if (c === '(' || c === '[') {
        depth++;
      } else if (c === ')' || c === ']') {
        if (--depth === 0) return i + 1;
      }
    }
    throw new SyntaxError('unclosed ' + text[start] + ' in ' + text);
  };

  // A complex selector as compounds and the combinators between them: ['ul', '>', 'li'].
  const compounds = (text) => {
    const out = [];
    let current = '';
    let combinator = null;
    const end = () => {
      const part = current.trim();
      current = '';
      if (!part) return;
      if (out.length) out.push(combinator || ' ');
      else if (combinator) throw new SyntaxError('selector starts with ' + combinator);
      out.push(part);
      combinator = null;
    };
    for (let i = 0; i < text.length;) {
      const c = text[i];
      if (c === '"' || c === "'" || c === '(' || c === '[') {
        const next = closing(text, i);
        current += text.slice(i, next);
        i = next;
        continue;
      }
      if (c === '\\') {
        current += text.slice(i, i + 2);
        i += 2;
        continue;
      }
      if (c === '>' || c === '+' || c === '~') {
        end();
        combinator = c;
      } else if (/\s/.test(c)) {
        end();
      } else {
        current += c;
      }
      i++;
    }
    end();
    if (combinator) throw new SyntaxError('selector ends with ' + combinator);
    return out;
  };

  // A compound's plain CSS and the tests of this engine's pseudo-classes in it.
  const splitCompound = (compound) => {
    let css = '';
    const tests = [];
    for (let i = 0; i < compound.length;) {
      const c = compound[i];
      if (c === ':' && compound[i + 1] !== ':') {
        const m = /^:([a-zA-Z-]+)/.exec(compound.slice(i));
        const make = m && EXTENSIONS[m[1].toLowerCase()];
        if (make) {
          let next = i + m[0].length;
          let arg = '';
          if (compound[next] === '(') {
            const end = closing(compound, next);
            arg = compound.slice(next + 1, end - 1);
            next = end;
          }
          tests.push(make(arg));
          i = next;
          continue;
        }
        if (m && m[1].toLowerCase() === 'nth-match') {
          throw new SyntaxError(':nth-match() must be a whole selector');
        }
      }
      if (c === '"' || c === "'" || c === '(' || c === '[') {
        const next = closing(compound, i);
        css += compound.slice(i, next);
        i = next;
        continue;
      }
      css += c;
      i++;
    }
    return { css: css || '*', tests };
  };

  // Matches of one complex selector holding extensions: compound by compound, each searched
  // from the matches of the one before.
  const extendedMatches = (text, root) => {
    const nth = /^:nth-match\(([\s\S]*)\)$/i.exec(text);
    if (nth) {
      const args = selectorList(nth[1]);
      const n = Number(args.pop());
      if (!Number.isInteger(n) || n < 1) {
        throw new SyntaxError(':nth-match() expects a selector and a number from 1');
      }
      const all = cssEngine(args.join(','), root, 0);
      return n <= all.length ? [all[n - 1]] : [];
    }
    const parts = compounds(text);
    let list = null;
    for (let i = 0; i < parts.length; i += 2) {
      const { css, tests } = splitCompound(parts[i]);
      let candidates;
      if (list === null) {
        candidates = Array.from(root.querySelectorAll(css));
      } else {
        const combinator = parts[i - 1];
        const found = new Set();
        for (const el of list) {
          if (combinator === ' ' || combinator === '>') {
            for (const c of el.querySelectorAll(':scope ' + combinator + ' ' + css)) found.add(c);
            continue;
          }
          for (let s = el.nextElementSibling; s !== null; s = s.nextElementSibling) {
            if (s.matches(css)) found.add(s);
            if (combinator === '+') break;
          }
        }
        candidates = Array.from(found).sort(byDocumentOrder);
      }
      list = tests.length ? candidates.filter((el) => tests.every((t) => t(el))) : candidates;
    }
    return list;
  };

  const cssEngine = (body, root, limit) => {
    if (!EXTENDED.test(body)) {
      if (limit === 1) {
        const el = root.querySelector(body);
        return el ? [el] : [];
      }
      return Array.from(root.querySelectorAll(body));
    }
    const found = new Set();
    for (const complex of selectorList(body)) {
      for (const el of extendedMatches(complex.trim(), root)) found.add(el);
    }
    const list = Array.from(found).sort(byDocumentOrder);
    return limit ? list.slice(0, limit) : list;
  };

  // XPath, evaluated from the root; below the document an absolute path starts at the root.
  const xpathEngine = (body, root, limit) => {
    const doc = root.nodeType === Node.DOCUMENT_NODE ? root : root.ownerDocument;
    const expression = root.nodeType !== Node.DOCUMENT_NODE && body.startsWith('/')
      ? '.' + body : body;
    const found = doc.evaluate(expression, root, null, XPathResult.ORDERED_NODE_ITERATOR_TYPE, null);
    const out = [];
    for (let n = found.iterateNext(); n !== null; n = found.iterateNext()) {
      if (n.nodeType !== Node.ELEMENT_NODE) continue;
      out.push(n);
      if (out.length === limit) break;
    }
    return out;
  };

  const SKIPPED_CHILDREN = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD']);

  const INPUT_BUTTONS = 'input[type=button i], input[type=submit i], input[type=reset i]';

  // Deepest match wins: an element is a match only when nothing inside it matched.
  const textEngine = (body, root, limit) => {
    const matcher = textMatcher(body);
    const start = root.nodeType === Node.DOCUMENT_NODE ? root.body : root;
    const out = [];
    if (!start) return out;
    // Looked for once: most pages have no input buttons, and then no subtree need be asked.
    const buttons = start.querySelector(INPUT_BUTTONS) !== null;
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
      if (!matcher.prune(text) && !(buttons && el.querySelector(INPUT_BUTTONS) !== null)) {
        return false;
      }
      let inner = false;
      for (const child of el.children) {
        if (SKIPPED_CHILDREN.has(child.tagName)) continue;
        if (visit(child)) {
          inner = true;
          if (out.length === limit) break;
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
    return limit ? out.slice(0, limit) : out;
  };

  // Elements whose `attribute` passes the text matcher of `body`.
  const attributeEngine = (attribute) => (body, root, limit) => {
    const matcher = textMatcher(body);
    return collect(root, limit,
      (el) => el.hasAttribute(attribute) && matcher.is(norm(el.getAttribute(attribute))));
  };

  const testidEngine = (body, root, limit) => {
    const wanted = body.startsWith('"') ? JSON.parse(body) : body;
    return collect(root, limit, (el) => el.getAttribute('data-testid') === wanted);
  };

  // ---- The role engine: role=button[name="Save"][pressed=true]... ----------------------------

  const ROLE_NAME = /^[A-Za-z0-9_-]+/;
  const ROLE_ATTRIBUTE =
    /^\[\s*([a-z-]+)\s*=\s*("(?:[^"\\]|\\.)*"(?:[si]|\/[a-z]*)?|\/(?:[^/\\]|\\.)+\/[a-z]*|[A-Za-z0-9_.-]+)\s*\]/s;

  // The checked state assistive technology reports: true, false or 'mixed'.
  const ariaChecked = (el) => {
    if (el.tagName === 'INPUT') {
      const type = String(el.type).toLowerCase();
      if (type === 'checkbox' && el.indeterminate) return 'mixed';
      if (type === 'checkbox' || type === 'radio') return el.checked;
    }
    const v = (el.getAttribute('aria-checked') || '').toLowerCase();
    return v === 'mixed' ? 'mixed' : v === 'true';
  };
  const ariaPressed = (el) => {
    const v = (el.getAttribute('aria-pressed') || '').toLowerCase();
    return v === 'mixed' ? 'mixed' : v === 'true';
  };
  // null for an element that neither expands nor collapses.
  const ariaExpanded = (el) => {
    const v = (el.getAttribute('aria-expanded') || '').toLowerCase();
    if (v === 'true') return true;
    if (v === 'false') return false;
    if (el.tagName === 'SUMMARY' && el.parentElement && el.parentElement.tagName === 'DETAILS') {
      return el.parentElement.open;
    }
    return null;
  };
  const ariaSelected = (el) =>
    el.tagName === 'OPTION' ? el.selected : (el.getAttribute('aria-selected') || '') === 'true';
  const HEADING_LEVEL = /^H([1-6])$/;
  const ariaLevel = (el) => {
    const level = parseInt(el.getAttribute('aria-level') || '', 10);
    if (Number.isInteger(level) && level > 0) return level;
    const m = HEADING_LEVEL.exec(el.tagName);
    return m ? Number(m[1]) : null;
  };

  const STATE_VALUE = { true: true, false: false, mixed: 'mixed' };
  const stateValue = (name, value, allowed) => {
    if (!Object.hasOwn(STATE_VALUE, value) || !allowed.includes(STATE_VALUE[value])) {
      throw new SyntaxError(name + ' must be ' + allowed.join(' or ') + ', got ' + value);
    }
    return STATE_VALUE[value];
  };

  // The name test of a role selector: a pattern, an exact name (suffix s), or a
  // case-insensitive substring.
  const nameTest = (value) => {
    if (value.startsWith('/')) return textMatcher(value).is;
    const m = /^"((?:[^"\\]|\\.)*)"(s|i|\/[a-z]*)?$/s.exec(value);
    if (!m) throw new SyntaxError('name must be a quoted string or a pattern, got ' + value);
    if (m[2] && m[2].startsWith('/')) return textMatcher(value).is;
    const wanted = norm(JSON.parse('"' + m[1] + '"'));
    if (m[2] === 's') return (name) => name === wanted;
    const lower = wanted.toLowerCase();
    return (name) => name.toLowerCase().includes(lower);
  };

  // The tests a role selector's attributes make, cheapest first; `hidden` whether hidden
  // elements count.
  const roleOptions = (text) => {
    const tests = [];
    let name = null;
    let hidden = false;
    for (let rest = text; rest.length;) {
      const m = ROLE_ATTRIBUTE.exec(rest);
      if (!m) throw new SyntaxError('unexpected ' + rest + ' in a role selector');
      rest = rest.slice(m[0].length).trimStart();
      const [, key, value] = m;
      switch (key) {
        case 'name': name = nameTest(value); break;
        case 'checked': {
          const want = stateValue(key, value, [true, false, 'mixed']);
          tests.push((el) => ariaChecked(el) === want);
          break;
        }
        case 'pressed': {
          const want = stateValue(key, value, [true, false, 'mixed']);
          tests.push((el) => ariaPressed(el) === want);
          break;
        }
        case 'expanded': {
          const want = stateValue(key, value, [true, false]);
          tests.push((el) => ariaExpanded(el) === want);
          break;
        }
        case 'selected': {
          const want = stateValue(key, value, [true, false]);
          tests.push((el) => ariaSelected(el) === want);
          break;
        }
        case 'disabled': {
          const want = stateValue(key, value, [true, false]);
          tests.push((el) => isDisabled(el) === want);
          break;
        }
        case 'include-hidden': hidden = stateValue(key, value, [true, false]); break;
        case 'level': {
          const want = Number(value);
          if (!Number.isInteger(want)) throw new SyntaxError('level must be an integer, got ' + value);
          tests.push((el) => ariaLevel(el) === want);
          break;
        }
        default: throw new SyntaxError('unknown role selector attribute ' + key);
      }
    }
    return { tests, name, hidden };
  };

  const roleEngine = (body, root, limit) => {
    const m = ROLE_NAME.exec(body);
    if (!m) {
      throw new SyntaxError(
        'expected role=button or role=button[name="Save"], got ' + body);
    }
    const role = m[0].toLowerCase();
    const { tests, name, hidden } = roleOptions(body.slice(m[0].length).trim());
    // Cheap checks first: the role, the states, then the name, and layout (the costliest) last.
    return collect(root, limit, (el) =>
      roleOf(el) === role && tests.every((t) => t(el)) &&
      (!name || name(accessibleName(el, role))) && (hidden || isRendered(el)));
  };

  const labelEngine = (body, root, limit) => {
    const matcher = textMatcher(body);
    return collect(root, limit, (el) => {
      const texts = [labelledByText(el), norm(el.getAttribute('aria-label'))];
      for (const label of labelsOf(el)) {
        texts.push(norm(textOf(label, { target: el, labelledBy: false, all: !isRendered(label) })));
      }
      return texts.some((t) => t !== '' && matcher.is(t));
    });
  };

  const ENGINES = {
    css: cssEngine, xpath: xpathEngine, text: textEngine, role: roleEngine, label: labelEngine,
    placeholder: attributeEngine('placeholder'), title: attributeEngine('title'),
    alt: attributeEngine('alt'), testid: testidEngine,
  };

  // ---- Filters: (body, list, root) -> the part of list that passes ---------------------------
  // `has`, `has-not`, `and` and `or` take a whole selector as a JSON string: `has` searches
  // inside each match, `and` and `or` from the same root as the chain.

  const nested = (body) => {
    const inner = JSON.parse(body);
    if (typeof inner !== 'string') throw new SyntaxError('expected a quoted selector, got ' + body);
    return inner;
  };
  const BOOLEAN = { true: true, false: false };

  const FILTERS = {
    nth: (body, list) => {
      const n = Number(body);
      if (!Number.isInteger(n)) throw new SyntaxError('nth= expects an integer, got ' + body);
      const at = n < 0 ? list.length + n : n;
      return at >= 0 && at < list.length ? [list[at]] : [];
    },
    'has-text': (body, list) => {
      const matcher = textMatcher(body);
      return list.filter((el) => matcher.contains(norm(shownText(el))));
    },
    'has-not-text': (body, list) => {
      const matcher = textMatcher(body);
      return list.filter((el) => !matcher.contains(norm(shownText(el))));
    },
    has: (body, list) => {
      const inner = nested(body);
      return list.filter((el) => findAll(inner, 1, el).length > 0);
    },
    'has-not': (body, list) => {
      const inner = nested(body);
      return list.filter((el) => findAll(inner, 1, el).length === 0);
    },
    and: (body, list, root) => {
      const other = new Set(findAll(nested(body), 0, root));
      return list.filter((el) => other.has(el));
    },
    or: (body, list, root) =>
      Array.from(new Set([...list, ...findAll(nested(body), 0, root)])).sort(byDocumentOrder),
    visible: (body, list) => {
      if (!Object.hasOwn(BOOLEAN, body)) {
        throw new SyntaxError('visible= expects true or false, got ' + body);
      }
      return list.filter((el) => isVisible(el) === BOOLEAN[body]);
    },
    // A name for the locator in messages; matches are untouched.
    describe: (body, list) => list,
  };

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

  // `engine=body`, or a bare part: XPath when it starts with // or .., text when quoted, CSS
  // otherwise.
  const parsePart = (part) => {
    const eq = part.indexOf('=');
    if (eq > 0) {
      const name = part.slice(0, eq).trim();
      if (Object.hasOwn(ENGINES, name) || Object.hasOwn(FILTERS, name)) {
        return { engine: name, body: part.slice(eq + 1).trim() };
      }
    }
    if (part.startsWith('//') || part.startsWith('..')) return { engine: 'xpath', body: part };
    if (part.startsWith('"')) return { engine: 'text', body: part };
    return { engine: 'css', body: part };
  };

  // Every match inside `root`, in document order; the last search step stops at `limit`
  // matches (0: none).
  const findAll = (selector, limit, root = document) => {
    const parts = splitParts(selector);
    let list = null; // null: nothing searched yet
    parts.forEach((part, index) => {
      const { engine, body } = parsePart(part);
      const filter = FILTERS[engine];
      if (filter !== undefined) {
        if (list === null) throw new SyntaxError(engine + '= needs a selector before it');
        list = filter(body, list, root);
        return;
      }
      const search = ENGINES[engine];
      const cap = index === parts.length - 1 ? limit : 0;
      if (list === null) {
        list = search(body, root, cap);
      } else {
        const found = new Set();
        for (const from of list) for (const el of search(body, from, cap)) found.add(el);
        list = Array.from(found).sort(byDocumentOrder);
        if (cap) list = list.slice(0, cap);
      }
    });
    return list || [];
  };

  // ---- Strict mode: more than one match is an error that shows them --------------------------

  const MAX_SHOWN = 10;
  const py = (text) => JSON.stringify(text);
  const PY_FLAGS = { i: 're.IGNORECASE', s: 're.DOTALL', m: 're.MULTILINE' };
  const pyPattern = (source, flags) => {
    const named = Array.from(flags).map((f) => PY_FLAGS[f]).filter(Boolean);
    return 're.compile(' + py(source) + (named.length ? ', ' + named.join(' | ') : '') + ')';
  };
  // A text body as the builder's arguments: "x" (exact=True), a pattern, or loose text.
  const pyText = (body, exactness = true) => {
    const m = QUOTED.exec(body);
    if (m) {
      const text = JSON.parse('"' + m[1] + '"');
      if (m[2].startsWith('/')) return pyPattern(text, m[2].slice(1));
      return m[2] === '' && exactness ? py(text) + ', exact=True' : py(text);
    }
    const slashed = SLASHED.exec(body);
    if (slashed) return pyPattern(slashed[1], slashed[2]);
    return py(body);
  };
  const BUILDERS = {
    text: 'get_by_text', label: 'get_by_label', placeholder: 'get_by_placeholder',
    title: 'get_by_title', alt: 'get_by_alt_text',
  };
  const ROLE_OPTION = { 'include-hidden': 'include_hidden' };
  const pyRole = (body) => {
    const m = ROLE_NAME.exec(body);
    if (!m) return 'locator(' + py('role=' + body) + ')';
    const args = [py(m[0])];
    let rest = body.slice(m[0].length).trim();
    for (let a = ROLE_ATTRIBUTE.exec(rest); a; a = ROLE_ATTRIBUTE.exec(rest)) {
      rest = rest.slice(a[0].length).trimStart();
      const [, key, value] = a;
      if (key === 'name') {
        // Quoted names are loose unless suffixed s; patterns read as text bodies do.
        const q = /^"((?:[^"\\]|\\.)*)"(s|i)?$/s.exec(value);
        args.push('name=' + (q ? py(JSON.parse('"' + q[1] + '"')) + (q[2] === 's' ? ', exact=True' : '')
          : pyText(value)));
      } else {
        const shown = value === 'true' ? 'True' : value === 'false' ? 'False'
          : /^\d+$/.test(value) ? value : py(value);
        args.push((ROLE_OPTION[key] || key) + '=' + shown);
      }
    }
    return 'get_by_role(' + args.join(', ') + ')';
  };

  // The chain as the calls that build it, the way a user wrote it.
  const asLocator = (selector) => {
    const parts = splitParts(selector);
    let out = '';
    for (const part of parts) {
      const { engine, body } = parsePart(part);
      let call;
      switch (engine) {
        case 'css': call = 'locator(' + py(body) + ')'; break;
        case 'xpath': call = 'locator(' + py(part.startsWith('xpath=') ? part : body) + ')'; break;
        case 'role': call = pyRole(body); break;
        case 'testid': call = 'get_by_test_id(' + py(body.startsWith('"') ? JSON.parse(body) : body) + ')'; break;
        case 'nth': call = body === '0' ? 'first' : body === '-1' ? 'last' : 'nth(' + body + ')'; break;
        case 'has-text': call = 'filter(has_text=' + pyText(body, false) + ')'; break;
        case 'has-not-text': call = 'filter(has_not_text=' + pyText(body, false) + ')'; break;
        case 'has': call = 'filter(has=' + nestedAsLocator(body) + ')'; break;
        case 'has-not': call = 'filter(has_not=' + nestedAsLocator(body) + ')'; break;
        case 'and': call = 'and_(' + nestedAsLocator(body) + ')'; break;
        case 'or': call = 'or_(' + nestedAsLocator(body) + ')'; break;
        case 'visible': call = 'filter(visible=' + (body === 'true' ? 'True' : 'False') + ')'; break;
        case 'describe': call = 'describe(' + py(JSON.parse(body)) + ')'; break;
        default: call = (BUILDERS[engine] || 'locator') + '(' + pyText(body) + ')';
      }
      out += (out ? '.' : '') + call;
    }
    return out;
  };
  // A nested selector's calls, hung on the page as a user would write them.
  const nestedAsLocator = (body) => {
    try {
      return asLocator(nested(body));
    } catch {
      return py(body);
    }
  };

  // The element's tag with a few attributes and the start of its text: <li class="x">Apples</li>.
  const VOID = new Set(['AREA', 'BASE', 'BR', 'COL', 'EMBED', 'HR', 'IMG', 'INPUT', 'LINK', 'META',
    'SOURCE', 'TRACK', 'WBR']);
  const cut = (text, n) => (text.length > n ? text.slice(0, n - 1) + '…' : text);
  const preview = (el) => {
    const tag = el.localName;
    let out = '<' + tag;
    for (const a of Array.from(el.attributes).slice(0, 4)) {
      out += ' ' + a.name + (a.value === '' ? '' : '=' + py(cut(a.value, 30)));
    }
    if (el.attributes.length > 4) out += ' …';
    out += '>';
    if (VOID.has(el.tagName)) return out;
    return out + cut(norm(el.textContent), 50) + '</' + tag + '>';
  };

  // A short locator that finds this element alone, for the user to pick from; null when none
  // of the simple ones does.
  const unique = (el, selector) => {
    try {
      const found = findAll(selector, 2);
      return found.length === 1 && found[0] === el;
    } catch {
      return false;
    }
  };
  const suggestion = (el) => {
    const q = (text) => JSON.stringify(text);
    const candidates = [];
    const testid = el.getAttribute('data-testid');
    if (testid) candidates.push('testid=' + q(testid));
    const role = roleOf(el);
    const name = role ? accessibleName(el, role) : '';
    if (role && name) candidates.push('role=' + role + '[name=' + q(name) + ']', 'role=' + role + '[name=' + q(name) + 's]');
    const text = norm(shownText(el));
    if (text && text.length <= 80) candidates.push('text=' + q(text) + 'i', 'text=' + q(text));
    for (const attribute of ['placeholder', 'alt', 'title']) {
      const value = norm(el.getAttribute(attribute));
      if (value) candidates.push(attribute + '=' + q(value) + 'i', attribute + '=' + q(value));
    }
    if (el.id && /^[A-Za-z][\w-]*$/.test(el.id)) candidates.push('#' + el.id);
    if (role) candidates.push('role=' + role);
    for (const candidate of candidates) if (unique(el, candidate)) return asLocator(candidate);
    return null;
  };

  const strictViolation = (selector) => {
    const all = findAll(selector, 0);
    const lines = all.slice(0, MAX_SHOWN).map((el, i) => {
      const aka = suggestion(el);
      return '    ' + (i + 1) + ') ' + preview(el) + (aka ? ' aka ' + aka : '');
    });
    if (all.length > MAX_SHOWN) lines.push('    ...and ' + (all.length - MAX_SHOWN) + ' more');
    return {
      ok: false, fatal: true, strict: true, locator: asLocator(selector), count: all.length,
      matches: lines.join('\n'),
    };
  };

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
  // A label stands for the control it labels, as a user's click on it would.
  const labelled = (el) => (el.tagName === 'LABEL' && el.control ? el.control : el);
  // true or false for a checkbox, radio button or element with a checkable role (or a label of
  // one); null otherwise.
  const checkedState = (target) => {
    const el = labelled(target);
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
  // The iframe a frame locator names, looked up on the way to an element inside it: its first
  // match (for an invalid selector, the reason as text), scrolled into view when asked; or, for
  // a click's point in this document, what the point hits if not that iframe ('' when it is).
  if (mode === 'frame' || mode === 'framehit') {
    let frame;
    try {
      frame = findAll(sel, 1)[0] || null;
    } catch (e) {
      return 'selector: ' + (e && e.message !== undefined ? e.message : String(e));
    }
    if (mode === 'frame') {
      if (frame && opts.scroll) scrollIntoView(frame);
      return frame;
    }
    const hit = document.elementFromPoint(opts.x, opts.y);
    if (hit && hit === frame) return '';
    const what = hit ? hit.tagName.toLowerCase() + (hit.id ? '#' + hit.id : '') : 'nothing';
    return 'obscured by <' + what + '> over ' + sel;
  }
  let el;
  let matches = null;
  try {
    if (mode === 'count' || mode === 'all' || mode === 'elements') {
      matches = findAll(sel, 0);
    } else {
      // Strict unless told otherwise: a second match is looked for, never more, and only an
      // ambiguous selector pays for finding them all.
      const found = findAll(sel, loose ? 1 : 2);
      if (found.length > 1 && !loose) return strictViolation(sel);
      el = found[0] || null;
    }
  } catch (e) {
    return { ok: false, fatal: true, reason: 'invalid selector: ' + (e && e.message !== undefined ? e.message : String(e)) };
  }

  // Reads of every match and of states answer at once, whether anything matches or not.
  if (mode === 'count') return { ok: true, value: matches.length };
  // The document first, as the page's own world's call needs a node to run on even with no match.
  if (mode === 'elements') return [document, ...matches];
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
  // Waits for an element to go away: no match, or (hidden) none that is visible.
  if (mode === 'detached') return el ? fail('element is still attached') : { ok: true };
  if (mode === 'hidden') return !el || !isVisible(el) ? { ok: true } : fail('element is visible');
  if (!el) return fail('no element matches selector');

  // Element reads: the element need only be attached.
  if (mode === 'read') {
    switch (opts.read) {
      case 'innerText':
        if (!(el instanceof HTMLElement)) return { ok: false, fatal: true, reason: 'not an HTML element' };
        return { ok: true, value: el.innerText };
      case 'innerHTML':
        return { ok: true, value: el.innerHTML };
      case 'aria': {
        const role = roleOf(el);
        const name = accessibleName(el, role || '');
        return { ok: true, value: { role, name, description: accessibleDescription(el, name) } };
      }
      case 'attribute':
        return { ok: true, value: el.getAttribute(opts.name) };
      case 'inputValue':
        el = labelled(el);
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
  // How assistive technology meets the element: its role, accessible name, and whether it is in
  // the accessibility tree at all.
  if (mode === 'aria') {
    return { ok: true, role: roleOf(el), name: accessibleName(el), rendered: isRendered(el) };
  }
  if (mode === 'attached') return { ok: true, text: el.textContent };
  if (mode === 'rect') {
    if (!isVisible(el)) return { ok: true, box: null };
    const r = el.getBoundingClientRect();
    return { ok: true, box: { x: r.x, y: r.y, width: r.width, height: r.height } };
  }
  // A tap needs a page with touch, as a touch screen gives it (navigator.maxTouchPoints).
  if (mode === 'click' && opts.touch && !(navigator.maxTouchPoints > 0)) {
    return { ok: false, fatal: true, reason: 'the page has no touch: open it with has_touch=True' };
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
    return {
      ok: true, x: r.x + (p ? p.x : r.width / 2), y: r.y + (p ? p.y : r.height / 2),
      visible: isVisible(el),
    };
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
    el = labelled(el);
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
    if (!opts.check && isRadio(labelled(el))) {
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
