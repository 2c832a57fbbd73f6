import { defineConfig } from 'vite';

// Relative asset URLs, so the bundle works wherever the service mounts it.
export default defineConfig({
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2020',
  },
});
