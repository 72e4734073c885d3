import { defineConfig } from 'vite';

// Relative asset URLs: the same build is served from the native window's custom scheme and from
// the loopback HTTP server of browser mode.
export default defineConfig({
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    sourcemap: false,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    include: ['src/**/*.test.js'],
    environment: 'node',
  },
});
