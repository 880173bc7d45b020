// Serves the built page the way the window program's shell does: every file
// of the build folder under "/" plus its path, looked up exactly, with the
// content-security policy on every answer and the start page mapped to
// "/index.html". Anything else is 404.

import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, relative, sep } from 'node:path';
import { page_policy, script_hash } from './policy';

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

export interface PageServer {
  origin: string;
  policy: string;
  assets: Map<string, Buffer>;
  close(): Promise<void>;
}

function read_tree(dir: string): Map<string, Buffer> {
  const assets = new Map<string, Buffer>();
  const walk = (at: string) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const path = join(at, entry.name);
      if (entry.isDirectory()) walk(path);
      else assets.set(`/${relative(dir, path).split(sep).join('/')}`, readFileSync(path));
    }
  };
  walk(dir);
  return assets;
}

export async function serve_page(dist: string): Promise<PageServer> {
  const assets = read_tree(dist);
  const scripts = [...assets].filter(([path]) => path.endsWith('.js'));
  const policy = page_policy(scripts.map(([, bytes]) => script_hash(bytes)));
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://page').pathname;
    const key = path === '/' ? '/index.html' : path;
    const body = assets.get(key);
    res.setHeader('Content-Security-Policy', policy);
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(key)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    assets,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
