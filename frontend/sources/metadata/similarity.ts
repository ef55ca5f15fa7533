// Whether a found title matches the one looked for: 1 − Levenshtein distance / the longer
// length, a match from 0.75 up. Both texts are lower-cased and converted from (Hong Kong)
// traditional to simplified Chinese before the distance is taken; the lengths are those of the
// texts as given. Lengths and the distance count UTF-16 code units.
import { distance } from 'fastest-levenshtein'
import * as OpenCC from 'opencc-js/t2cn'

export const MATCH_THRESHOLD = 0.75

type Converter = (text: string) => string

function hk_to_simplified(): Converter {
  return OpenCC.Converter({ from: 'hk', to: 'cn' })
}

// CJK compatibility ideographs (U+F900..U+FAFF, U+2F800..U+2FA1F) have a single canonical
// decomposition to their unified form; only they are normalised, the rest of the text stays.
const COMPATIBILITY_IDEOGRAPH = /[\uF900-\uFAFF]|\uD87E[\uDC00-\uDE1F]/g

function unify_compatibility_ideographs(text: string): string {
  return text.replace(COMPATIBILITY_IDEOGRAPH, (ch) => ch.normalize('NFC'))
}

export class SimilarityBase {
  protected readonly converter: Converter

  constructor(converter: Converter = hk_to_simplified()) {
    this.converter = converter
  }

  preprocessText(text: string): string {
    return this.converter(unify_compatibility_ideographs(text.toLowerCase()))
  }

  levenshteinDistanceOptimized(a: string, b: string): number {
    return distance(a, b)
  }

  normalizedSimilarity(a: string, b: string): number {
    const longer = Math.max(a.length, b.length)
    if (longer === 0) return 1
    return 1 - this.levenshteinDistanceOptimized(this.preprocessText(a), this.preprocessText(b)) / longer
  }
}

let shared: SimilarityBase | null = null

// The same measure as `normalizedSimilarity`, with a converter of its own.
export function similarity(a: string, b: string): number {
  shared ??= new SimilarityBase()
  return shared.normalizedSimilarity(a, b)
}

export function is_match(score: number): boolean {
  return score >= MATCH_THRESHOLD
}
