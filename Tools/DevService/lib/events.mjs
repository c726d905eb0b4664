// An append-only log of what the service saw, with sequence numbers, so that tests can wait
// for "the next host message of this kind" without sleeping. Bounded: the oldest entries go.
export class EventLog {
  constructor(limit = 20000) {
    this.limit = limit;
    this.entries = [];
    this.seq = 0;
    this.waiters = new Set();
  }

  push(kind, data = {}) {
    const entry = { seq: ++this.seq, at: Date.now(), kind, ...data };
    this.entries.push(entry);
    if (this.entries.length > this.limit) this.entries.splice(0, this.entries.length - this.limit);
    for (const w of [...this.waiters]) w();
    return entry;
  }

  since(after) {
    return this.entries.filter((e) => e.seq > after);
  }

  // Resolves with the entries after `after`, waiting up to `waitMs` for at least one.
  wait(after, waitMs) {
    const ready = this.since(after);
    if (ready.length > 0 || waitMs <= 0) return Promise.resolve(ready);
    return new Promise((resolve) => {
      let timer = null;
      const done = () => {
        this.waiters.delete(done);
        clearTimeout(timer);
        resolve(this.since(after));
      };
      timer = setTimeout(done, Math.min(waitMs, 30000));
      this.waiters.add(done);
    });
  }

  close() {
    for (const w of [...this.waiters]) w();
  }
}
