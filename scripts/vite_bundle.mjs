// The one shape of the panel's browser bundles (the SQL studio, the client islands): Svelte
// components built into one script and style sheet per entry under assets/ with hashed names,
// listed in dist/manifest.json, which the panel reads them from (at the bundle's root, since the
// panel's embedded trees leave out names that begin with "."). Each bundle's vite.config.mjs
// names its folder, the path it is served under and its entries.
import {defineConfig} from 'vite';
import {svelte} from '@sveltejs/vite-plugin-svelte';

export function panelBundle({root, base, input}) {
  return defineConfig({
    root,
    base,
    plugins: [
      svelte({
        // Props read once on purpose: the values a view is built from do not change under it
        // (a new one is built instead).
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
      rollupOptions: {input},
    },
  });
}
