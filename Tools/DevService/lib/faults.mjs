// Failures that tests ask for: the next N requests of one operation get a given status (and
// body) instead of the normal answer. Operations: "start", "poll", "cancel", "report", "remove",
// "replaceCredential" and "socket" (the signalling handshake).
export const operations = ['start', 'poll', 'cancel', 'report', 'remove', 'replaceCredential', 'socket'];

export class Faults {
  constructor() {
    this.queues = new Map();
  }

  inject(op, { status, body = null, count = 1 }) {
    if (!operations.includes(op)) throw new Error(`unknown operation ${op}`);
    if (!Number.isInteger(status) || status < 100 || status > 599) throw new Error('status must be 100-599');
    if (!Number.isInteger(count) || count < 1 || count > 1000) throw new Error('count must be 1-1000');
    const queue = this.queues.get(op) ?? [];
    queue.push({ status, body, remaining: count });
    this.queues.set(op, queue);
  }

  take(op) {
    const queue = this.queues.get(op);
    if (!queue || queue.length === 0) return null;
    const fault = queue[0];
    fault.remaining -= 1;
    if (fault.remaining <= 0) queue.shift();
    return { status: fault.status, body: fault.body };
  }

  clear() {
    this.queues.clear();
  }
}
