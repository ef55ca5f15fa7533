// The light and dark themes: the page's own colour variables (in styles/theme.css, the dark
// set under the root class "dark") and the component kit's primary colour with its shades.

export enum Theme {
  Light = 'LIGHT',
  Dark = 'DARK',
}

export const THEME_PRIMARY: Record<Theme, string> = {
  [Theme.Light]: '#1DB954',
  [Theme.Dark]: '#1ED760',
}

// What the kit's lighter shades are mixed toward, per theme.
const LIGHT_TARGET: Record<Theme, string> = { [Theme.Light]: '#ffffff', [Theme.Dark]: '#141414' }
const DARK_TARGET: Record<Theme, string> = { [Theme.Light]: '#000000', [Theme.Dark]: '#ffffff' }

function channels(hex: string): number[] {
  const h = hex.replace('#', '')
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16))
}

// The colour `weight` of the way from `color` toward `toward` (0 gives color, 1 gives toward).
export function mix(color: string, toward: string, weight: number): string {
  const from = channels(color)
  const to = channels(toward)
  return (
    '#' +
    from
      .map((c, i) => Math.round(c * (1 - weight) + to[i] * weight))
      .map((c) => c.toString(16).padStart(2, '0'))
      .join('')
  )
}

// The kit's primary variables for a theme: light-3 … light-9 and dark-2.
export function primary_variables(theme: Theme): Record<string, string> {
  const primary = THEME_PRIMARY[theme]
  const vars: Record<string, string> = { '--el-color-primary': primary }
  for (let step = 3; step <= 9; step++) {
    vars[`--el-color-primary-light-${step}`] = mix(primary, LIGHT_TARGET[theme], step / 10)
  }
  vars['--el-color-primary-dark-2'] = mix(primary, DARK_TARGET[theme], 0.2)
  return vars
}

export function theme_of(value: unknown): Theme {
  return value === Theme.Dark ? Theme.Dark : Theme.Light
}

// Puts the theme on the document root: the class "dark" (which switches the page's and the
// kit's dark palettes) and the kit's primary colour and shades.
export function apply_theme(root: HTMLElement, value: unknown): void {
  const theme = theme_of(value)
  root.classList.toggle('dark', theme === Theme.Dark)
  root.style.colorScheme = theme === Theme.Dark ? 'dark' : 'light'
  for (const [name, colour] of Object.entries(primary_variables(theme))) root.style.setProperty(name, colour)
}
