// Text formats shared by the screens and the flows.

const GB = 1_000_000_000;
const MB = 1_000_000;

// Decimal units. toFixed rounds the exact double to the nearest decimal and
// takes the larger one on a tie, which is the rounding the launcher shows.
export function format_size(n: number): string {
  return n >= GB ? `${(n / GB).toFixed(2)} GB` : `${(n / MB).toFixed(1)} MB`;
}

const ENTITIES: Record<string, string> = {
  '&': '&amp;',
  '<': '&lt;',
  '>': '&gt;',
  '"': '&quot;',
  "'": '&#39;',
};

export function escape_html(x: unknown): string {
  if (x === null || x === undefined) return '';
  return String(x).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

const PHASES: Record<string, string> = {
  checking: 'Checking files',
  indexing: 'Looking for parts you already have',
  patching: 'Patching',
  downloading: 'Downloading',
  assembling: 'Assembling',
  finishing: 'Finishing',
};

export function phase_label(phase: string | null | undefined): string {
  return (phase && Object.hasOwn(PHASES, phase) && PHASES[phase]) || 'Preparing';
}

// A news post's time, as the web view's default locale writes a short date.
export function format_date(publish_at: number): string {
  return new Date(publish_at).toLocaleDateString();
}

// The bandwidth field holds MB/s; the settings hold bytes per second.
export function limit_from_field(value: string): number {
  const mb = Number(value);
  return Number.isFinite(mb) ? Math.max(0, mb) * MB : 0;
}

export function limit_to_field(bytes_per_second: number): number {
  return Math.round(bytes_per_second / MB);
}
