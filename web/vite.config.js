import { defineConfig } from 'vite';

// For `npm run dev`: the API and uploads go to a running service.
const backend = process.env.VANDREL_DEV_BACKEND || 'http://127.0.0.1:8080';

export default defineConfig({
  // Relative asset URLs, so the bundle works wherever the service mounts it.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2020',
  },
  server: {
    proxy: { '/api': backend, '/tus': backend },
  },
});
