// The page side of carrying values between Python and a page beyond JSON, shared by the
// evaluations and the exposed functions.
#pragma once

#include <string_view>

namespace tamberlind::cdp {

// The page side of carrying values. `kToWire` gives JSON's scalars as they are (and undefined,
// which the protocol carries as no value); any other value becomes `{"=": json}` when JSON
// carries it as it is (finite numbers but -0, strings, booleans, null, plain arrays and objects,
// nothing reached twice), else `{"~": tagged}`. `kFromWire` turns either form back into a value.
// In the tagged form every object is a tag: {u} undefined, {n} NaN, the infinities and -0, {b} a
// BigInt, {d} a Date (ISO text), {x} a RegExp (source, flags), {e} an Error (name, message,
// stack), {l} a URL, {y} bytes (base64, as a Uint8Array), {a, i} an array and {o, i} an object
// (key-value pairs) with the number later {r} references to it use, for cycles and values
// reached twice. Windows and nodes go as the text "ref: <Window>" and "ref: <Node>"; symbols as
// undefined; functions, maps, sets and other objects as their own enumerable properties.
inline constexpr std::string_view kToWire = R"JS((value) => {
  // JSON's own scalars go bare: the answer needs no unwrapping.
  switch (typeof value) {
    case 'string': case 'boolean': case 'undefined': return value;
    case 'number': if (Number.isFinite(value) && !Object.is(value, -0)) return value; break;
    case 'object': if (value === null) return value; break;
  }
  const seen = new Set();
  const plain = (x, depth) => {
    switch (typeof x) {
      case 'string': case 'boolean': return true;
      case 'number': return Number.isFinite(x) && !Object.is(x, -0);
      case 'object': break;
      default: return false;
    }
    if (x === null) return true;
    if (depth > 200 || seen.has(x)) return false;
    seen.add(x);
    if (Array.isArray(x)) {
      if (Object.getPrototypeOf(x) !== Array.prototype) return false;
      for (let i = 0; i < x.length; i++) if (!plain(x[i], depth + 1)) return false;
      return true;
    }
    const proto = Object.getPrototypeOf(x);
    if (proto !== Object.prototype && proto !== null) return false;
    for (const key of Object.keys(x)) if (!plain(x[key], depth + 1)) return false;
    return true;
  };
  const ids = new Map();
  const tag = (x) => Object.prototype.toString.call(x);
  const tagged = (x, depth) => {
    switch (typeof x) {
      case 'string': case 'boolean': return x;
      case 'number':
        if (Number.isNaN(x)) return {n: 'NaN'};
        if (x === Infinity) return {n: 'Infinity'};
        if (x === -Infinity) return {n: '-Infinity'};
        return Object.is(x, -0) ? {n: '-0'} : x;
      case 'bigint': return {b: String(x)};
      case 'undefined': case 'symbol': return {u: 1};
      case 'function': return {o: [], i: -1};
    }
    if (x === null) return null;
    if (ids.has(x)) return {r: ids.get(x)};
    const kind = tag(x);
    if (kind === '[object Window]' || x === globalThis) return 'ref: <Window>';
    if (typeof Node === 'function' && x instanceof Node) return 'ref: <Node>';
    if (kind === '[object Date]') {
      const time = x.getTime();
      return Number.isNaN(time) ? {n: 'NaN'} : {d: new Date(time).toISOString()};
    }
    if (kind === '[object RegExp]') return {x: [x.source, x.flags]};
    if (kind === '[object Error]') {
      return {e: [String(x.name), String(x.message), x.stack === undefined ? null : String(x.stack)]};
    }
    if (kind === '[object URL]') return {l: x.href};
    if (depth > 1000) throw new RangeError('value nested too deeply to carry');
    const id = ids.size;
    ids.set(x, id);
    if (Array.isArray(x) || (ArrayBuffer.isView(x) && kind !== '[object DataView]')) {
      const items = [];
      for (let i = 0; i < x.length; i++) items.push(tagged(x[i], depth + 1));
      return {a: items, i: id};
    }
    const entries = [];
    for (const key of Object.keys(x)) {
      let item;
      try { item = x[key]; } catch { item = undefined; }
      entries.push([key, tagged(item, depth + 1)]);
    }
    return {o: entries, i: id};
  };
  let isPlain = false;
  try { isPlain = plain(value, 0); } catch {}
  return isPlain ? {'=': value} : {'~': tagged(value, 0)};
})JS";

inline constexpr std::string_view kFromWire = R"JS((carried) => {
  if (carried === null || typeof carried !== 'object' || !('=' in carried || '~' in carried)) {
    return carried;
  }
  if ('=' in carried) return carried['='];
  const refs = [];
  const value = (w) => {
    if (w === null || typeof w !== 'object') return w;
    if ('n' in w) return Number(w.n);
    if ('u' in w) return undefined;
    if ('b' in w) return BigInt(w.b);
    if ('d' in w) return new Date(w.d);
    if ('x' in w) return new RegExp(w.x[0], w.x[1]);
    if ('l' in w) return new URL(w.l);
    if ('r' in w) return refs[w.r];
    if ('y' in w) return Uint8Array.from(atob(w.y), (c) => c.charCodeAt(0));
    if ('e' in w) {
      const error = new Error(w.e[1]);
      error.name = w.e[0];
      if (w.e[2] !== null) error.stack = w.e[2];
      return error;
    }
    if ('a' in w) {
      const items = [];
      refs[w.i] = items;
      for (const item of w.a) items.push(value(item));
      return items;
    }
    const object = {};
    refs[w.i] = object;
    for (const [key, item] of w.o) {
      Object.defineProperty(object, key,
          {value: value(item), enumerable: true, writable: true, configurable: true});
    }
    return object;
  };
  return value(carried['~']);
})JS";

}  // namespace tamberlind::cdp
