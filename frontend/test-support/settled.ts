// Waits on what a page shows, for browser tests: the frames it draws, an element that stopped
// moving, a page that stands still before a picture. Each returns once the state is there; the
// test's own time limit ends a wait that never gets there.
import type { Page } from 'playwright-core'

// Two frames drawn: what the page changed before has been laid out and painted, and the events
// a frame sends (scroll, resize) have been handled.
export async function frames(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))))
}

// The element's box is where it was two frames before (a scroll or a slide has come to rest).
export async function still(page: Page, selector: string): Promise<void> {
  for (;;) {
    const rested = await page.evaluate(async (selector) => {
      const box = () => JSON.stringify(document.querySelector(selector)?.getBoundingClientRect() ?? null)
      const before = box()
      await new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())))
      return before === box()
    }, selector)
    if (rested) return
  }
}

// Nothing moves: every animation and transition that ends has ended, every image is in, the
// fonts are loaded, and the document did not change over two frames. Endless animations (a
// spinner) are part of the picture, and so is what the page moves on every frame itself (a
// scrolling name): the elements `moving` selects.
export async function settled(page: Page, moving: string[] = []): Promise<void> {
  for (;;) {
    const standing = await page.evaluate(async (moving) => {
      await document.fonts.ready
      const endless = (node: Node) => {
        const element = node instanceof Element ? node : node.parentElement
        return moving.some((selector) => element?.closest(selector))
      }
      let changed = false
      const observer = new MutationObserver((records) => {
        if (records.some((record) => !endless(record.target))) changed = true
      })
      observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true })
      await new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done())))
      observer.disconnect()
      const animating = document
        .getAnimations()
        .some((animation) => animation.playState === 'running' && animation.effect?.getComputedTiming().endTime !== Infinity)
      return !changed && !animating && [...document.images].every((image) => image.complete)
    }, moving)
    if (standing) return
  }
}
