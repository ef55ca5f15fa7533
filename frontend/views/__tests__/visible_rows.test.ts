import { describe, expect, it } from 'vitest'
import { visible_rows } from '../lists/use_visible_rows'

describe('visible_rows', () => {
  // 50 px rows in a 500 px view: ten rows in view and ten spare on either side.
  it.each([
    ['the top of a long list', 2000, 0, { start: 0, end: 20, before: 0, after: 1980 * 50 }],
    ['halfway down', 2000, 50_000, { start: 990, end: 1020, before: 990 * 50, after: 980 * 50 }],
    ['between two rows', 2000, 50_025, { start: 990, end: 1021, before: 990 * 50, after: 979 * 50 }],
    ['the end', 2000, 99_500, { start: 1980, end: 2000, before: 1980 * 50, after: 0 }],
    ['a list shorter than the view', 4, 0, { start: 0, end: 4, before: 0, after: 0 }],
    ['a scroll position the shortened list no longer reaches', 30, 50_000, { start: 30, end: 30, before: 1500, after: 0 }],
    ['an empty list', 0, 0, { start: 0, end: 0, before: 0, after: 0 }],
  ])('draws the rows around the view at %s', (_, count, scrollTop, expected) => {
    expect(visible_rows(count, 50, scrollTop, 500)).toEqual(expected)
  })
})
