// tus-js-client as a Node program uses it: one upload run to its end, with every request
// it sent and the answer each got, for the tests to hold against what the server saw.
import assert from 'node:assert/strict';
import { createReadStream } from 'node:fs';
import * as tus from 'tus-js-client';

/**
 * Runs one upload of `file` to its end; resolves with `{ upload, sent, aborted, error }`, where
 * `sent` holds each request as `{ method, sent, offset, concat, status }`: the method it stands
 * for, the one on the wire (a POST when `overridePatchMethod` is set), its Upload-Offset and
 * Upload-Concat, and the status of its answer (none when the answer never came).
 *
 * - `stopWhen(accepted, upload)` aborts the upload (keeping it on the server) after a chunk;
 * - `onProgress(bytes, upload, stop)` sees the bytes sent so far, and may call `stop()`;
 * - `onAnswer(request)` sees each request once its answer has come;
 * - `prepare(upload)` runs before it starts (to resume a stored upload, say);
 * - an error rejects, or, with `settle`, resolves with it as `error`.
 */
export function runUpload(file, options, { stopWhen = () => false, onProgress, onAnswer, prepare = async () => {}, settle = false } = {}) {
  const sent = [];
  // Parallel uploads interleave their requests: each answer finds its own.
  const entries = new Map();
  return new Promise((resolve, reject) => {
    const stop = () => upload.abort(false).then(() => resolve({ upload, sent, aborted: true, error: null }), reject);
    const failed = settle ? (error) => resolve({ upload, sent, aborted: false, error }) : reject;
    const upload = new tus.Upload(createReadStream(file), {
      retryDelays: null,
      ...options,
      onBeforeRequest: (req) => {
        const entry = {
          method: req.getHeader('X-HTTP-Method-Override') ?? req.getMethod(),
          sent: req.getMethod(),
          offset: req.getHeader('Upload-Offset'),
          concat: req.getHeader('Upload-Concat'),
        };
        entries.set(req, entry);
        sent.push(entry);
      },
      onAfterResponse: (req, res) => {
        const entry = entries.get(req);
        if (!entry) return;
        entry.status = res.getStatus();
        onAnswer?.(entry);
      },
      onProgress: onProgress && ((bytes) => onProgress(bytes, upload, stop)),
      onChunkComplete: (_chunk, accepted) => {
        if (stopWhen(accepted, upload)) stop();
      },
      onSuccess: () => resolve({ upload, sent, aborted: false, error: null }),
      onError: failed,
    });
    prepare(upload).then(() => upload.start(), failed);
  });
}

/** A `prepare` for runUpload: resumes the one upload stored for this file; gives it. */
export async function resumeStored(upload) {
  const previous = await upload.findPreviousUploads();
  assert.equal(previous.length, 1);
  upload.resumeFromPreviousUpload(previous[0]);
  return previous[0];
}
