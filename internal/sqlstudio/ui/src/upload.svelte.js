// The upload of a dump file into a database through the import operation, with its state for
// the screen: the bytes sent of the total while the file goes up, then the server's import,
// which reports nothing until it ends. The upload can be cancelled while it is sent; once the
// server runs the import, it runs to its end.

export class DumpUpload {
  sent = $state(0);
  total = $state(0);
  phase = $state(''); // '', 'sending', 'importing'
  #abort = null;

  constructor(api) {
    this.api = api;
  }

  get running() {
    return this.phase !== '';
  }

  // Resolves when the import succeeded; rejects with its error, or an AbortError on cancel.
  async run(db, file) {
    const form = new FormData();
    form.append('db', db);
    form.append('file', file);
    this.#abort = new AbortController();
    this.sent = 0;
    this.total = file.size;
    this.phase = 'sending';
    try {
      await this.api.upload('import', form, (sent, total) => {
        this.sent = sent;
        if (total) this.total = total;
        if (total && sent >= total) this.phase = 'importing';
      }, this.#abort.signal);
    } finally {
      this.phase = '';
      this.#abort = null;
    }
  }

  cancel() {
    if (this.phase === 'sending' && this.#abort) this.#abort.abort();
  }
}

// A byte count as the panel's pages print it: "%d B" below 1024, else one decimal and the
// binary unit.
export function humanSize(n) {
  if (n < 1024) return n + ' B';
  let unit = -1;
  while (n >= 1024 && unit < 5) {
    n /= 1024;
    unit += 1;
  }
  return n.toFixed(1) + ' ' + 'KMGTPE'[unit] + 'iB';
}

// The text of a failed import: the server's own message, behind "Import failed: " unless it
// already says so.
export function importFailure(t, message) {
  return /^import failed/i.test(message) ? message : t('imp_failed') + message;
}
