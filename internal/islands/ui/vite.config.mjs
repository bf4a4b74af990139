// The client islands' build (see scripts/vite_bundle.mjs): each island's entry module
// src/<name>/main.ts becomes one script and its style sheet, listed in dist/manifest.json under
// the key "src/<name>/main.ts".
import fs from 'node:fs';
import path from 'node:path';
import {panelBundle} from '../../../scripts/vite_bundle.mjs';

const src = path.join(import.meta.dirname, 'src');
const input = Object.fromEntries(
    fs.readdirSync(src, {withFileTypes: true})
        .filter((d) => d.isDirectory() && fs.existsSync(path.join(src, d.name, 'main.ts')))
        .map((d) => [d.name, path.join(src, d.name, 'main.ts')]));

export default panelBundle({root: import.meta.dirname, base: '/static/islands/', input});
