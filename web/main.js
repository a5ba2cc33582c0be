// The page's start: the page of one storage server (app.js), or, when a
// console over many servers (vorn-webapi fleet) serves it, the console's
// page (fleet.js). The server says which in data-page; a host that does
// not (the placeholder left as it is) is asked: a storage server has no
// /fleet/v1/servers, a console answers it or asks for a login first.
import {askConsole} from './api.js';

const kind = document.body.dataset.page;
const onConsole = kind === 'console' || (kind !== 'server' && (await askConsole()).console);
if (onConsole) {
  const fleet = await import('./fleet.js');
  fleet.start();
} else {
  await import('./app.js');
}
