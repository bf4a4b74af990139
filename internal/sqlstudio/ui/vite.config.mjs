// The studio application's build: one script and one style sheet (see scripts/vite_bundle.mjs).
import {panelBundle} from '../../../scripts/vite_bundle.mjs';

export default panelBundle({
  root: import.meta.dirname,
  base: '/static/sqlstudio/',
  input: {index: import.meta.dirname + '/index.html'},
});
