// Logging in and out, for the page of one server and for that of a
// console over many: the login form (shown instead of the list, saying why),
// the login with another token, and the Log out and Sessions controls.
import {logIn} from './api.js';
import {$} from './dom.js';
import {setUpSessions} from './sessions.js';
import * as view from './view.js';

// Shows the login form instead of the list. ended: a list was shown before
// (so the session that showed it ended). what: "server" or "console", whose
// token is asked for.
export function askLogin({ended = false, what = 'server'} = {}) {
  const fromLink = new URLSearchParams(location.search).has('token');
  if (fromLink) history.replaceState(null, '', `/${location.hash}`);
  const why = fromLink ? `The login address that was opened does not hold the ${what}'s token.` :
    ended ? 'Your session has ended: it was logged out or ended from another browser, went unused ' +
      `for too long, or the ${what} was restarted.` :
      `Paste the access token of this ${what} to see and end ${what === 'server' ? 'its pairings' :
        'the pairings on its servers'}.`;
  view.showLogin(why);
  document.body.dataset.state = 'login';
  view.setStatus('error', 'You are not logged in.');
  $('token').focus();
}

// Handles the login form, the login with another token and the logout;
// loggedIn() draws the list once a login succeeded (the kind of login
// already set on the page).
export function setUpLogin(loggedIn) {
  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const field = $('token');
    $('login-error').hidden = true;
    $('login-submit').disabled = true;
    let answer;
    try {
      answer = await logIn(field.value.trim());
    } finally {
      $('login-submit').disabled = false;
    }
    if (answer.ok) {
      field.value = '';
      view.setAccess(answer.access);
      loggedIn();
      return;
    }
    $('login-error').textContent = answer.reason;
    $('login-error').hidden = false;
    field.select();
  });

  $('login-other').addEventListener('click', () => {
    view.showLogin('Paste the token to log in with; the read-only login ends when the new one starts.');
    $('token').focus();
  });

  setUpSessions(() => {
    view.setAccess('none');
    view.showLogin('You have logged out: this browser\'s session has ended on the server. Paste the access token ' +
      'to log in again.');
    document.body.dataset.state = 'login';
    view.setStatus('ok', 'Logged out.');
    $('token').focus();
  });
}
