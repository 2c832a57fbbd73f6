// What the server did with many uploads, asked in one request (GET api/uploads?id=…&id=…)
// instead of one for each: every file of a batch that waits for its outcome asks here, and
// the questions asked while one request is on its way go together in the next.
import { ApiError } from './api.js';

/** The server answers at most this many ids in one request. */
export const maxIds = 100;

/** @typedef {import('./api.js').Outcome} Outcome */
/** @typedef {{resolve: (o: Outcome) => void, reject: (e: unknown) => void}} Waiter */

export class Outcomes {
  /** @param {(ids: string[]) => Promise<Record<string, {state: string}>>} fetchMany one request for up to maxIds ids */
  constructor(fetchMany) {
    this.fetchMany = fetchMany;
    /** @type {Map<string, Waiter[]>} the ids asked about and not yet sent, oldest first */
    this.waiting = new Map();
    this.running = false;
  }

  /**
   * The outcome of one upload, as the single form (GET api/upload?id=) tells it: an
   * unknown id (or another user's) fails with ApiError 404, one the server could not
   * read with 500, and the request's own failure (no answer: 0, an ended session: 401)
   * fails every question it carried.
   * @param {string} id @returns {Promise<Outcome>}
   */
  ask(id) {
    return new Promise((resolve, reject) => {
      const list = this.waiting.get(id);
      if (list) list.push({ resolve, reject });
      else this.waiting.set(id, [{ resolve, reject }]);
      if (!this.running) {
        this.running = true;
        // Questions asked in the same turn (a frame's worth of files) go together.
        queueMicrotask(() => void this.run());
      }
    });
  }

  async run() {
    while (this.waiting.size > 0) {
      /** @type {[string, Waiter[]][]} */
      const batch = [];
      for (const entry of this.waiting) {
        if (batch.length === maxIds) break;
        batch.push(entry);
      }
      for (const [id] of batch) this.waiting.delete(id);
      let answer = null;
      let failure = null;
      try {
        answer = await this.fetchMany(batch.map(([id]) => id));
      } catch (err) {
        failure = err;
      }
      for (const [id, waiters] of batch) {
        const got = answer?.[id];
        for (const w of waiters) {
          if (failure) w.reject(failure);
          else if (!got || got.state === 'unknown') w.reject(new ApiError(404, 'upload not found'));
          else if (got.state === 'error') w.reject(new ApiError(500, 'the upload could not be read'));
          else w.resolve(/** @type {Outcome} */ (got));
        }
      }
    }
    this.running = false;
  }
}
