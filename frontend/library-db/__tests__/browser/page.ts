// Builds the browser entry with Vite, serves it on 127.0.0.1 and opens it
// in headless Chromium.
import { build } from 'vite';
import { createServer, type Server } from 'node:http';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { AddressInfo } from 'node:net';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { launch_chromium } from '../../../test-support/chromium.js';

const here = new URL('.', import.meta.url).pathname;

export interface BrowserPage {
  page: Page;
  url: string;
  // The browser's profile, whose storage every page of the test shares.
  context: BrowserContext;
  close(): Promise<void>;
}

export async function open_library_page(): Promise<BrowserPage> {
  const out = mkdtempSync(join(tmpdir(), 'corvelin-libdb-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: here,
    build: {
      outDir: out,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(here, 'entry.ts'), formats: ['es'], fileName: () => 'entry.js' },
    },
  });
  // The entry and the chunks it fetches later (the replication's plugins).
  const scripts = new Map(readdirSync(out).filter((name) => name.endsWith('.js')).map((name) => [`/${name}`, readFileSync(join(out, name))]));
  const html = '<!doctype html><meta charset="utf-8"><title>library</title><script type="module" src="/entry.js"></script>';
  const server: Server = createServer((req, res) => {
    const script = scripts.get(req.url ?? '');
    if (script) {
      res.writeHead(200, { 'content-type': 'text/javascript' });
      res.end(script);
    } else {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(html);
    }
  });
  server.listen(0, '127.0.0.1');
  await new Promise((resolve) => server.once('listening', resolve));
  const url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
  const profile = mkdtempSync(join(tmpdir(), 'corvelin-chromium-'));
  const context: BrowserContext = await launch_chromium(profile);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(url);
  await page.waitForFunction(() => 'library' in window);
  return {
    page,
    url,
    context,
    close: async () => {
      await context.close();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      rmSync(out, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export type { Browser };
