import { describe, expect, test } from 'vitest';
import { escape_html, format_size, limit_from_field, limit_to_field, phase_label } from './format';
import { game_folder_in, news_path } from './page';

describe('format_size', () => {
  test.each([
    [0, '0.0 MB'],
    [25_000_000, '25.0 MB'],
    [999_999_999, '1000.0 MB'],
    [1_000_000_000, '1.00 GB'],
    [1_500_000_000, '1.50 GB'],
    [305_100_120, '305.1 MB'],
    [50_000, '0.1 MB'], // 0.05 is a little above its double: up
    [1_005_000_000, '1.00 GB'], // 1.005 is a little below its double: down
    [12_345_678_901_234, '12345.68 GB'],
  ])('%d bytes → %s', (n, expected) => {
    expect(format_size(n)).toBe(expected);
  });
});

describe('escape_html', () => {
  test.each([
    ['&<>"\'', '&amp;&lt;&gt;&quot;&#39;'],
    ['<script>alert("x")</script>', '&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;'],
    ['&amp;', '&amp;amp;'], // one pass: an entity is escaped again, never kept
    ['plain text', 'plain text'],
    [null, ''],
    [undefined, ''],
    [0, '0'],
    [false, 'false'],
  ])('%j → %j', (x, expected) => {
    expect(escape_html(x)).toBe(expected);
  });
});

describe('phase_label', () => {
  test.each([
    ['checking', 'Checking files'],
    ['indexing', 'Looking for parts you already have'],
    ['patching', 'Patching'],
    ['downloading', 'Downloading'],
    ['assembling', 'Assembling'],
    ['finishing', 'Finishing'],
    ['Downloading', 'Preparing'],
    ['constructor', 'Preparing'],
    ['', 'Preparing'],
    [null, 'Preparing'],
    [undefined, 'Preparing'],
  ])('%j → %s', (phase, expected) => {
    expect(phase_label(phase)).toBe(expected);
  });
});

describe('the bandwidth field', () => {
  test.each([
    ['2.5', 2_500_000],
    ['', 0],
    ['-3', 0],
    ['fast', 0],
    ['0', 0],
    ['12', 12_000_000],
    ['0.0000015', 1.5], // not whole: sent unrounded, and the program refuses it
  ])('field %j sends %d', (field, sent) => {
    expect(limit_from_field(field)).toBe(sent);
  });

  test.each([
    [0, 0],
    [400_000, 0],
    [500_000, 1],
    [1_500_000, 2],
    [2_500_000, 3],
    [12_000_000, 12],
  ])('limit %d shows %d', (limit, shown) => {
    expect(limit_to_field(limit)).toBe(shown);
  });
});

describe('the chosen install folder', () => {
  test.each([
    ['D:\\Games', 'D:\\Games\\Thornvale'],
    ['C:\\', 'C:\\\\Thornvale'],
    ['/home/wren/Games', '/home/wren/Games/Thornvale'],
  ])('%s → %s', (chosen, dir) => {
    expect(game_folder_in(chosen)).toBe(dir);
  });
});

describe('news paths', () => {
  test.each([
    ['marsh-opens', '/news/marsh-opens'],
    ['../account', '/news/..%2Faccount'],
    ['a?b#c', '/news/a%3Fb%23c'],
  ])('slug %s → %s', (slug, path) => {
    expect(news_path(slug)).toBe(path);
  });
});
