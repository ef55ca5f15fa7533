// Typed query expressions and their evaluator.
//
// Queries are built from small expression objects (no query text is parsed)
// and evaluated with the semantics of N1QL where the library depends on them:
//   - a missing property or parameter is MISSING, and a comparison with
//     MISSING or NULL is not TRUE, so the row is left out;
//   - TONUMBER of text that is not a number is NULL;
//   - ORDER BY collates MISSING < NULL < false < true < numbers < text <
//     arrays < objects, so MISSING and NULL come first ascending and last
//     descending;
//   - LIKE knows only the wildcards % and _; every other character matches
//     itself;
//   - CONTAINS(text, part) is TRUE when part occurs in text, every character
//     of part standing for itself (searches for what the user typed).

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };
export type Properties = { [key: string]: JsonValue };

// The value of an expression: a JSON value or MISSING.
export const MISSING: unique symbol = Symbol('MISSING');
export type Value = JsonValue | typeof MISSING;

export type Expr =
  | { kind: 'property'; path: string }
  | { kind: 'parameter'; name: string }
  | { kind: 'literal'; value: JsonValue }
  | { kind: 'function'; name: 'LOWER' | 'TONUMBER' | 'CONCAT' | 'CONTAINS'; args: Expr[] }
  | { kind: 'compare'; op: '=' | '!=' | '<' | '<=' | '>' | '>='; left: Expr; right: Expr }
  | { kind: 'like'; left: Expr; pattern: Expr }
  | { kind: 'logical'; op: 'AND' | 'OR'; args: Expr[] }
  // An already computed value (MISSING included); made by `fold`.
  | { kind: 'value'; value: Value }
  // LOWER of the property at `path`, read from the record's lowered values (slot `at`) where
  // they were worked out ahead; made by `with_lowered`.
  | { kind: 'lowered'; path: string; at: number };

export interface Ordering {
  expr: Expr;
  direction: 'ASC' | 'DESC';
}

// SELECT collection.* (whole records) or SELECT META().id (ids only).
export type Selection = 'records' | 'ids';

export interface Query {
  select: Selection;
  from: string;
  where?: Expr;
  orderBy?: Ordering[];
  limit?: Expr;
  offset?: Expr;
  // Keyset paging: a parameter holding the ORDER BY values of a row (one per term, in order);
  // only rows that come strictly after that row in the query's order are returned. Unlike an
  // OFFSET, rows added or removed before it do not shift the next page.
  after?: Expr;
}

export type Parameters = { [name: string]: JsonValue | undefined };

// Builders, so that queries read close to the N1QL they stand for.
export const property = (path: string): Expr => ({ kind: 'property', path });
export const parameter = (name: string): Expr => ({ kind: 'parameter', name });
export const literal = (value: JsonValue): Expr => ({ kind: 'literal', value });
export const lower = (arg: Expr): Expr => ({ kind: 'function', name: 'LOWER', args: [arg] });
export const to_number = (arg: Expr): Expr => ({ kind: 'function', name: 'TONUMBER', args: [arg] });
export const concat = (...args: Expr[]): Expr => ({ kind: 'function', name: 'CONCAT', args });
export const contains = (text: Expr, part: Expr): Expr => ({ kind: 'function', name: 'CONTAINS', args: [text, part] });
export const eq = (left: Expr, right: Expr): Expr => ({ kind: 'compare', op: '=', left, right });
export const ne = (left: Expr, right: Expr): Expr => ({ kind: 'compare', op: '!=', left, right });
export const lt = (left: Expr, right: Expr): Expr => ({ kind: 'compare', op: '<', left, right });
export const le = (left: Expr, right: Expr): Expr => ({ kind: 'compare', op: '<=', left, right });
export const gt = (left: Expr, right: Expr): Expr => ({ kind: 'compare', op: '>', left, right });
export const ge = (left: Expr, right: Expr): Expr => ({ kind: 'compare', op: '>=', left, right });
export const like = (left: Expr, pattern: Expr): Expr => ({ kind: 'like', left, pattern });
export const and = (...args: Expr[]): Expr => ({ kind: 'logical', op: 'AND', args });
export const or = (...args: Expr[]): Expr => ({ kind: 'logical', op: 'OR', args });
export const asc = (expr: Expr): Ordering => ({ expr, direction: 'ASC' });
export const desc = (expr: Expr): Ordering => ({ expr, direction: 'DESC' });

export class QueryError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'QueryError';
  }
}

function read_path(record: Properties, path: string): Value {
  if (!path.includes('.')) {
    const value = record[path];
    return value === undefined ? MISSING : value;
  }
  let current: JsonValue | undefined = record;
  for (const part of path.split('.')) {
    if (current === null || typeof current !== 'object' || Array.isArray(current)) return MISSING;
    current = (current as Properties)[part];
    if (current === undefined) return MISSING;
  }
  return current as JsonValue;
}

// N1QL's TONUMBER: numbers stay, booleans become 0 or 1, text that reads as
// a number becomes that number, everything else is NULL.
export function n1ql_to_number(value: Value): Value {
  if (value === MISSING || value === null) return value;
  if (typeof value === 'number') return value;
  if (typeof value === 'boolean') return value ? 1 : 0;
  if (typeof value === 'string') {
    const text = value.trim();
    // Number('') is 0 and Number('0x10') is 16; neither is a number to N1QL.
    if (!/^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(text) && !/^[+-]?(Infinity|NaN)$/.test(text)) return null;
    const number = Number(text);
    return Number.isNaN(number) ? null : number;
  }
  return null;
}

const like_cache = new Map<string, RegExp>();

// Turns a LIKE pattern into an anchored regular expression; only % and _
// are wildcards, every other character (regular-expression specials too)
// stands for itself.
export function like_to_regex(pattern: string): RegExp {
  let regex = like_cache.get(pattern);
  if (regex) return regex;
  let source = '^';
  for (const char of pattern) {
    if (char === '%') source += '.*';
    else if (char === '_') source += '.';
    else source += char.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&');
  }
  source += '$';
  regex = new RegExp(source, 'su');
  if (like_cache.size > 500) like_cache.clear();
  like_cache.set(pattern, regex);
  return regex;
}

function type_rank(value: Value): number {
  if (value === MISSING) return 0;
  if (value === null) return 1;
  if (typeof value === 'boolean') return value ? 3 : 2;
  if (typeof value === 'number') return 4;
  if (typeof value === 'string') return 5;
  if (Array.isArray(value)) return 6;
  return 7;
}

// Compares text by code points, as N1QL compares UTF-8 bytes; JavaScript's
// own comparison of UTF-16 units would put characters beyond the BMP
// before some BMP characters.
function compare_text(a: string, b: string): number {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i++) {
    const ca = a.codePointAt(i)!;
    const cb = b.codePointAt(i)!;
    if (ca !== cb) return ca < cb ? -1 : 1;
    if (ca > 0xffff) i++;
  }
  return a.length === b.length ? 0 : a.length < b.length ? -1 : 1;
}

// The total order of ORDER BY.
export function collate(a: Value, b: Value): number {
  const ra = type_rank(a);
  const rb = type_rank(b);
  if (ra !== rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 4:
      return (a as number) === (b as number) ? 0 : (a as number) < (b as number) ? -1 : 1;
    case 5:
      return compare_text(a as string, b as string);
    case 6: {
      const la = a as JsonValue[];
      const lb = b as JsonValue[];
      for (let i = 0; i < Math.min(la.length, lb.length); i++) {
        const c = collate(la[i], lb[i]);
        if (c !== 0) return c;
      }
      return la.length === lb.length ? 0 : la.length < lb.length ? -1 : 1;
    }
    case 7: {
      const oa = a as Properties;
      const ob = b as Properties;
      const ka = Object.keys(oa).sort();
      const kb = Object.keys(ob).sort();
      if (ka.length !== kb.length) return ka.length < kb.length ? -1 : 1;
      for (let i = 0; i < ka.length; i++) {
        const k = compare_text(ka[i], kb[i]);
        if (k !== 0) return k;
        const c = collate(oa[ka[i]], ob[kb[i]]);
        if (c !== 0) return c;
      }
      return 0;
    }
    default:
      return 0;
  }
}

function compare_values(op: string, left: Value, right: Value): Value {
  if (left === MISSING || right === MISSING) return MISSING;
  if (left === null || right === null) return null;
  const c = collate(left, right);
  // Values of different types are never equal; their order is the collation's.
  switch (op) {
    case '=':
      return c === 0;
    case '!=':
      return c !== 0;
    case '<':
      return c < 0;
    case '<=':
      return c <= 0;
    case '>':
      return c > 0;
    default:
      return c >= 0;
  }
}

// N1QL's LOWER: text lower-cased, MISSING and NULL kept, anything else NULL.
export function n1ql_lower(value: Value): Value {
  if (value === MISSING || value === null) return value;
  return typeof value === 'string' ? value.toLowerCase() : null;
}

const NOTHING_LOWERED: readonly (Value | undefined)[] = [];

// An expression made into a function of a record, the query's parameters and the record's
// values of the `lowered` expressions (by slot; a slot left undefined is worked out from the
// record): a query over many rows then does not walk the expression for each of them.
export type Compiled = (record: Properties, params: Parameters, lowered: readonly (Value | undefined)[]) => Value;

const compiled = new WeakMap<Expr, Compiled>();

// The expression's function, made once per expression object.
export function compile(expr: Expr): Compiled {
  let fn = compiled.get(expr);
  if (!fn) {
    fn = make_compiled(expr);
    compiled.set(expr, fn);
  }
  return fn;
}

export function evaluate(expr: Expr, record: Properties, params: Parameters, lowered = NOTHING_LOWERED): Value {
  return compile(expr)(record, params, lowered);
}

function make_compiled(expr: Expr): Compiled {
  switch (expr.kind) {
    case 'property': {
      const path = expr.path;
      return (record) => read_path(record, path);
    }
    case 'lowered': {
      const { path, at } = expr;
      return (record, _params, lowered) => {
        const value = lowered[at];
        return value !== undefined ? value : n1ql_lower(read_path(record, path));
      };
    }
    case 'parameter': {
      const name = expr.name;
      return (_record, params) => {
        const value = params[name];
        return value === undefined ? MISSING : value;
      };
    }
    case 'literal':
    case 'value': {
      const value = expr.value;
      return () => value;
    }
    case 'compare': {
      const op = expr.op;
      const left = compile(expr.left);
      const right = compile(expr.right);
      return (record, params, lowered) => compare_values(op, left(record, params, lowered), right(record, params, lowered));
    }
    case 'like': {
      const left = compile(expr.left);
      const pattern = compile(expr.pattern);
      return (record, params, lowered) => {
        const text = left(record, params, lowered);
        const wanted = pattern(record, params, lowered);
        if (text === MISSING || wanted === MISSING) return MISSING;
        if (typeof text !== 'string' || typeof wanted !== 'string') return null;
        return like_to_regex(wanted).test(text);
      };
    }
    case 'logical': {
      // Three-valued logic: FALSE beats everything for AND, TRUE for OR;
      // otherwise MISSING beats NULL.
      const args = expr.args.map(compile);
      const decisive = expr.op === 'AND' ? false : true;
      return (record, params, lowered) => {
        let decided = false;
        let missing = false;
        let unknown = false;
        for (const arg of args) {
          const value = arg(record, params, lowered);
          if (value === decisive) decided = true;
          else if (value === MISSING) missing = true;
          else if (typeof value !== 'boolean') unknown = true;
        }
        return decided ? decisive : missing ? MISSING : unknown ? null : !decisive;
      };
    }
    case 'function': {
      const args = expr.args.map(compile);
      const first = args[0] ?? (() => MISSING);
      switch (expr.name) {
        case 'LOWER':
          return (record, params, lowered) => n1ql_lower(first(record, params, lowered));
        case 'TONUMBER':
          return (record, params, lowered) => n1ql_to_number(first(record, params, lowered));
        case 'CONCAT':
          return (record, params, lowered) => {
            const values = text_args(args, record, params, lowered);
            return Array.isArray(values) ? values.join('') : values;
          };
        case 'CONTAINS': {
          if (args.length === 2) {
            // The keyword searches: no list made per row.
            const [text, part] = args;
            return (record, params, lowered) => {
              const a = text(record, params, lowered);
              const b = part(record, params, lowered);
              if (a === MISSING || b === MISSING) return MISSING;
              if (typeof a !== 'string' || typeof b !== 'string') return null;
              return a.includes(b);
            };
          }
          return (record, params, lowered) => {
            const values = text_args(args, record, params, lowered);
            return Array.isArray(values) ? values[0].includes(values[1]) : values;
          };
        }
      }
    }
  }
  throw new QueryError('unknown expression');
}

// The arguments' values when all are text; MISSING when one is MISSING, NULL when one is
// anything else.
function text_args(args: Compiled[], record: Properties, params: Parameters, lowered: readonly (Value | undefined)[]): string[] | typeof MISSING | null {
  const values = args.map((arg) => arg(record, params, lowered));
  if (values.some((v) => v === MISSING)) return MISSING;
  if (values.some((v) => typeof v !== 'string')) return null;
  return values as string[];
}

function uses_properties(expr: Expr): boolean {
  switch (expr.kind) {
    case 'property':
    case 'lowered':
      return true;
    case 'compare':
      return uses_properties(expr.left) || uses_properties(expr.right);
    case 'like':
      return uses_properties(expr.left) || uses_properties(expr.pattern);
    case 'function':
    case 'logical':
      return expr.args.some(uses_properties);
    default:
      return false;
  }
}

// Computes once what does not depend on the record (parameters and the
// functions of them), so a query over many rows does not redo it per row.
export function fold(expr: Expr, params: Parameters): Expr {
  if (!uses_properties(expr)) return { kind: 'value', value: evaluate(expr, {}, params) };
  switch (expr.kind) {
    case 'compare':
      return { ...expr, left: fold(expr.left, params), right: fold(expr.right, params) };
    case 'like':
      return { ...expr, left: fold(expr.left, params), pattern: fold(expr.pattern, params) };
    case 'function':
    case 'logical':
      return { ...expr, args: expr.args.map((arg) => fold(arg, params)) } as Expr;
    default:
      return expr;
  }
}

// The expression with each LOWER of a property named in `paths` read from the record's
// lowered values instead (slot: the path's place in `paths`); the value is the same.
export function with_lowered(expr: Expr, paths: readonly string[]): Expr {
  if (paths.length === 0) return expr;
  switch (expr.kind) {
    case 'function': {
      const arg = expr.args[0];
      if (expr.name === 'LOWER' && arg?.kind === 'property' && paths.includes(arg.path)) {
        return { kind: 'lowered', path: arg.path, at: paths.indexOf(arg.path) };
      }
      return { ...expr, args: expr.args.map((a) => with_lowered(a, paths)) };
    }
    case 'logical':
      return { ...expr, args: expr.args.map((a) => with_lowered(a, paths)) };
    case 'compare':
      return { ...expr, left: with_lowered(expr.left, paths), right: with_lowered(expr.right, paths) };
    case 'like':
      return { ...expr, left: with_lowered(expr.left, paths), pattern: with_lowered(expr.pattern, paths) };
    default:
      return expr;
  }
}

// Compares two rows' ORDER BY values under the orderings' directions: < 0 when `a` comes first.
export function compare_in_order(orderings: Ordering[], a: Value[], b: Value[]): number {
  for (let i = 0; i < orderings.length; i++) {
    const c = collate(a[i] ?? MISSING, b[i] ?? MISSING);
    if (c !== 0) return orderings[i].direction === 'DESC' ? -c : c;
  }
  return 0;
}

// The key tuple of an `after` parameter: an array with one value per ORDER BY term.
export function evaluate_after(query: Query, params: Parameters): Value[] | undefined {
  if (!query.after) return undefined;
  const value = evaluate(query.after, {}, params);
  if (value === MISSING || value === null) return undefined;
  if (!Array.isArray(value) || !query.orderBy || value.length !== query.orderBy.length) {
    throw new QueryError('AFTER needs one value per ORDER BY term');
  }
  return value;
}

export function expr_equal(a: Expr, b: Expr): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// LIMIT and OFFSET take whole non-negative numbers; anything else is an
// error of the query, not an empty result.
export function evaluate_count(expr: Expr | undefined, params: Parameters, what: string): number | undefined {
  if (!expr) return undefined;
  const value = evaluate(expr, {}, params);
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
    throw new QueryError(`${what} needs a non-negative number`);
  }
  return Math.floor(value);
}
