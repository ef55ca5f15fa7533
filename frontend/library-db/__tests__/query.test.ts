import { describe, expect, it } from 'vitest';
import {
  collate,
  concat,
  contains,
  evaluate,
  like,
  like_to_regex,
  literal,
  lower,
  MISSING,
  n1ql_to_number,
  ne,
  parameter,
  property,
  type Parameters,
  type Properties,
  type Value,
} from '../query.js';

describe('N1QL semantics of the evaluator', () => {
  it.each<[string, string, boolean]>([
    ['abc', 'a%', true],
    ['abc', '%c', true],
    ['abc', 'a_c', true],
    ['abc', 'a_', false],
    ['a.c', 'a.c', true],
    ['abc', 'a.c', false],
    ['a(b)c', '%(b)%', true],
    ['a*c', 'a*c', true],
    ['aac', 'a*c', false],
    ['x\\y', 'x\\y', true],
    ['12', '%12%', true],
    ['line\nbreak', 'line%', true],
    ['周杰伦', '周_伦', true],
    ['Abc', 'abc', false],
  ])('%j LIKE %j is %s', (text, pattern, expected) => {
    expect(like_to_regex(pattern).test(text)).toBe(expected);
  });

  it.each<[Value, Value]>([
    [12, 12],
    ['12', 12],
    [' 7.5 ', 7.5],
    ['-3e2', -300],
    [true, 1],
    ['abc', null],
    ['', null],
    ['0x10', null],
    ['12abc', null],
    [[1], null],
    [null, null],
    [MISSING, MISSING],
  ])('TONUMBER(%j) is %j', (value, expected) => {
    expect(n1ql_to_number(value)).toEqual(expected);
  });

  it('orders MISSING < NULL < false < true < numbers < text < arrays < objects', () => {
    const values: Value[] = [{ a: 1 }, [1], 'b', 'a', 2, 1, true, false, null, MISSING];
    expect([...values].sort(collate)).toEqual([MISSING, null, false, true, 1, 2, 'a', 'b', [1], { a: 1 }]);
  });

  it.each([
    ['missing property', { x: 1 }, {}, MISSING],
    ['null property', { topPick: null }, {}, null],
    ['number', { topPick: 5 }, {}, true],
    ['not liked', { topPick: -1 }, {}, false],
    ['text is not the number', { topPick: '-1' }, {}, true],
  ])('topPick != -1 with %s', (_name, record, params, expected) => {
    expect(evaluate(ne(property('topPick'), literal(-1)), record, params)).toEqual(expected);
  });

  it.each<[Properties, Parameters, Value]>([
    [{ songName: '100%_Pure' }, { keyword: '%_p' }, true],
    [{ songName: '100%_Pure' }, { keyword: '' }, true],
    [{ songName: 'Gamma' }, { keyword: 'g_mma' }, false],
    [{ songName: 'Gamma' }, { keyword: '%' }, false],
    [{ songName: 'a.c' }, { keyword: '.' }, true],
    [{ songName: 'abc' }, { keyword: '.' }, false],
    [{ songName: 'Song' }, {}, MISSING],
    [{}, { keyword: 'x' }, MISSING],
    [{ songName: 42 }, { keyword: '4' }, null],
  ])('CONTAINS(LOWER(songName), LOWER($keyword)) over %j with %j is %j', (record, params, expected) => {
    expect(evaluate(contains(lower(property('songName')), lower(parameter('keyword'))), record, params)).toEqual(expected);
  });

  it('a missing parameter inside CONCAT makes LIKE match nothing', () => {
    const expr = like(lower(property('songName')), concat(literal('%'), lower(parameter('keyword')), literal('%')));
    expect(evaluate(expr, { songName: 'Song' }, {})).toBe(MISSING);
    expect(evaluate(expr, { songName: 'Song' }, { keyword: 'ON' })).toBe(true);
    expect(evaluate(expr, { songName: 42 }, { keyword: '4' })).toBe(null);
  });
});
