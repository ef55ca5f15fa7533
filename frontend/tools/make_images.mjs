// Draws the front end's built-in pictures (default covers, logo, source icons) from the
// MingCute glyphs with headless Chromium and writes them as PNG files. Run once by hand:
//   node tools/make_images.mjs
import { readFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

const root = new URL('..', import.meta.url).pathname
const glyph = (name) => {
  const svg = readFileSync(join(root, 'node_modules/mingcute_icon/svg', name), 'utf8')
  // The second path is the glyph; the first only sizes the box.
  return [...svg.matchAll(/<path fill="#09244B" d="([^"]+)"/g)].map((m) => m[1])
}

// file, size, background, corner radius, glyph, glyph colour, share of the picture it takes
const pictures = [
  { file: 'public/assets/images/default_cover.png', size: 1080, background: '#3a3a3a', radius: 0, glyph: 'media/music_2_fill.svg', color: '#6e6e6e', scale: 0.42 },
  { file: 'assets/images/default_cover.png', size: 1080, background: '#e4e4e6', radius: 0, glyph: 'media/music_2_fill.svg', color: '#ffffff', scale: 0.42 },
  { file: 'assets/images/logo.png', size: 128, background: '#1DB954', radius: 64, glyph: 'media/music_2_fill.svg', color: '#ffffff', scale: 0.6 },
  { file: 'assets/images/aliyun_drive_icon.png', size: 1024, background: '#6A7FFF', radius: 220, glyph: 'weather/cloud_fill.svg', color: '#ffffff', scale: 0.6 },
  { file: 'assets/images/baidu_drive_icon.png', size: 1024, background: '#06A7FF', radius: 220, glyph: 'weather/cloud_fill.svg', color: '#ffffff', scale: 0.6 },
  { file: 'assets/images/rf.png', size: 1024, background: '#E8B332', radius: 220, glyph: 'file/folder_fill.svg', color: '#ffffff', scale: 0.6 },
]

const profile = mkdtempSync(join(tmpdir(), 'corvelin-images-'))
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
})
const page = context.pages()[0] ?? (await context.newPage())
for (const picture of pictures) {
  const paths = glyph(picture.glyph)
    .map((d) => `<path fill="${picture.color}" d="${d}"/>`)
    .join('')
  const inner = picture.size * picture.scale
  const offset = (picture.size - inner) / 2
  await page.setViewportSize({ width: picture.size, height: picture.size })
  await page.setContent(`<html><body style="margin:0;background:transparent">
    <svg xmlns="http://www.w3.org/2000/svg" width="${picture.size}" height="${picture.size}">
      <rect width="100%" height="100%" rx="${picture.radius}" fill="${picture.background}"/>
      <g transform="translate(${offset} ${offset}) scale(${inner / 24})">${paths}</g>
    </svg></body></html>`)
  await page.screenshot({ path: join(root, picture.file), omitBackground: true })
  console.log('wrote', picture.file)
}
await context.close()
rmSync(profile, { recursive: true, force: true })
