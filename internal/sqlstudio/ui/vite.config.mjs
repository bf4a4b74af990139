// The studio application's build: one script and one style sheet under assets/ with hashed
// names, and the manifest the panel reads them from (at the bundle's root, since the panel's
// embedded trees leave out names that begin with ".").
import {defineConfig} from 'vite';
import {svelte} from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  root: import.meta.dirname,
  base: '/static/sqlstudio/',
  plugins: [
    svelte({
      // Props read once on purpose: the boot record and a tab's first database do not change.
      onwarn(warning, handler) {
        if (warning.code !== 'state_referenced_locally') handler(warning);
      },
    }),
  ],
  logLevel: 'warn',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    manifest: 'manifest.json',
    target: 'es2022',
    modulePreload: false,
    rollupOptions: {input: {index: import.meta.dirname + '/index.html'}},
  },
});
