// The window-wide Space key of the player bar.

const NOT_TEXT_INPUTS = new Set(['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'color', 'file', 'image'])

// Whether typing a space there belongs to the element: text fields, selection lists, text
// areas and editable elements keep their Space.
export function takes_text(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true
  if (target.tagName === 'INPUT') return !NOT_TEXT_INPUTS.has((target as HTMLInputElement).type)
  return target.isContentEditable
}

function is_space(event: KeyboardEvent): boolean {
  return event.code === 'Space' || event.key === ' '
}

// Space toggles once per press: a held key repeats nothing, and a focused button does not
// also "click" itself (its activation would toggle a second time). Answers the remover.
export function bind_space_key(target: Document, toggle: () => void): () => void {
  const keydown = (event: KeyboardEvent) => {
    if (!is_space(event) || takes_text(event.target)) return
    event.preventDefault()
    if (event.repeat) return
    toggle()
  }
  const keyup = (event: KeyboardEvent) => {
    if (is_space(event) && !takes_text(event.target)) event.preventDefault()
  }
  target.addEventListener('keydown', keydown)
  target.addEventListener('keyup', keyup)
  return () => {
    target.removeEventListener('keydown', keydown)
    target.removeEventListener('keyup', keyup)
  }
}

let bound = false

// The player bar's binding: made with the first bar, kept for the life of the page.
export function bind_space_key_once(toggle: () => void): void {
  if (bound) return
  bound = true
  bind_space_key(document, toggle)
}
