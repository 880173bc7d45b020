// The records the page reads from the window program. Only the members the
// page uses are spelled out; the program may send more.

export interface Settings {
  environment?: string;
  channel: string;
  install_dir?: string | null;
  bandwidth_limit: number;
  auto_update: boolean;
  installed_build?: string | null;
  installed_channel?: string | null;
  launch_after_update?: boolean;
}

export interface View {
  environment: string;
  version: string;
  signedIn: boolean;
  settings: Settings;
  installDir: string;
  installedBuild: string | null;
  gameInstalled: boolean;
  freeBytes: number | null;
  busy: boolean;
}

export interface StatusAccount {
  id?: string;
  email?: string | null;
  displayName?: string | null;
  verified?: boolean;
}

export interface Status {
  account?: StatusAccount | null;
  channels?: string[] | null;
}

export interface UpdateCheck {
  channel?: string;
  build: string;
  installed?: string | null;
  needed: boolean;
  total_bytes: number;
  notes: string | null;
}

export interface InstallProgress {
  phase: string;
  build: string;
  done_bytes: number;
  total_bytes: number;
  files_done?: number;
  files_total?: number;
  bytes_per_second: number;
  downloaded_bytes: number;
  message?: string | null;
}

export interface InstallDone {
  build: string;
  changedFiles?: number;
  downloadedBytes: number;
  reusedBytes?: number;
  seconds?: number | null;
}

export interface InstallError {
  cancelled: boolean;
  message: string;
}

export interface NewsPost {
  id?: string;
  slug: string;
  title: string;
  summary?: string | null;
  publish_at: number;
}

export type PageKey = 'play' | 'news' | 'settings';

export interface UiState {
  view: View | null;
  status: Status | null;
  update: UpdateCheck | null;
  progress: InstallProgress | null;
  paused: boolean;
  page: PageKey;
  offline: boolean;
  news: NewsPost[] | null;
  // An uninstall stopped part way (a file held open): the game no longer
  // reads as installed, and Uninstall stays offered to finish it.
  uninstall_unfinished: boolean;
}
