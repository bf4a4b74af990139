// The migration wizard's island: reads its boot data from the page's data block
// "island-transfer-boot" into window.__ISLAND_transfer, mounts the wizard on #island-transfer
// and hides the server-rendered wizard it stands in for (marked data-island-fallback).
import {mount} from 'svelte';
import App from './App.svelte';
import './transfer.css';

declare global {
  interface Window {
    __ISLAND_transfer?: Record<string, unknown>;
  }
}

const id = 'island-transfer';
const block = document.getElementById(id + '-boot');
if (block && !window.__ISLAND_transfer) {
  try {
    window.__ISLAND_transfer = JSON.parse(block.textContent || '{}');
  } catch {
    window.__ISLAND_transfer = undefined;
  }
}
const target = document.getElementById(id);
const boot = window.__ISLAND_transfer;
if (target && boot && typeof boot === 'object') {
  mount(App, {target, props: {boot}});
  for (const el of document.querySelectorAll<HTMLElement>(`[data-island-fallback="${id}"]`)) {
    el.hidden = true;
  }
}
