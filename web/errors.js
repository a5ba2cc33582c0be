// Failures in words: what happened and what to do next, for every code the
// server answers and for the failures of the connection itself. The same
// table is the API's error reference (docs/errors.md).
import table from './errors.json' with {type: 'json'};

const byCode = new Map(table.codes.map((row) => [row.code, row]));
const byCondition = new Map(table.conditions.map((row) => [row.name, row]));

export const SESSION_ENDED = 105;

// The HTTP statuses that say more than the code their answer carries (or
// come without an envelope): a body too large, a server too busy, a call
// past the server's deadline.
const BY_STATUS = new Map([[413, 'too-large'], [503, 'busy'], [504, 'past-deadline']]);

// {meaning, next, code, login} for an ApiError (or any other exception,
// which reads as a server that cannot be reached). login: the remedy is to
// log in again.
export function describe(error) {
  const status = error && BY_STATUS.get(error.httpStatus);
  if (status && (error.kind === 'bad-answer' || error.code === 100)) {
    const row = byCondition.get(status);
    return {meaning: row.meaning, next: row.next, code: error.code || 0, login: false};
  }
  if (error && error.kind === 'code') {
    const row = byCode.get(error.code);
    if (row) return {meaning: row.meaning, next: row.next, code: error.code, login: error.code === SESSION_ENDED};
    const unknown = byCondition.get('unknown-code');
    return {meaning: `${unknown.meaning} (error ${error.code})`, next: unknown.next, code: error.code, login: false};
  }
  const row = byCondition.get(error && error.kind) || byCondition.get('unreachable');
  return {meaning: row.meaning, next: row.next, code: 0, login: false};
}
