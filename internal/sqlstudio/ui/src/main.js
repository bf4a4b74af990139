// Reads the boot record from the page's JSON data block into window.__SQLBOOT and mounts the
// studio on #sqlstudio-app (#app in the development shell).
import {mount} from 'svelte';
import App from './App.svelte';
import './app.css';

const block = document.getElementById('sqlstudio-boot');
if (block) {
  try {
    window.__SQLBOOT = JSON.parse(block.textContent);
  } catch {
    window.__SQLBOOT = {};
  }
}
const target = document.getElementById('sqlstudio-app') || document.getElementById('app');
if (target) mount(App, {target, props: {boot: window.__SQLBOOT || {}}});
