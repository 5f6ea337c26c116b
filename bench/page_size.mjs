// Size of the page's script and style as the executable embeds them (Brotli,
// highest quality), beside a baseline built the same way: an empty React 19
// root with zustand and Tailwind's base layer only.
// Run:  scripts/with-node.sh node bench/page_size.mjs   (after scripts/setup.sh)
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const ui = resolve(import.meta.dirname, "../ui");
const require = createRequire(join(ui, "package.json"));
const { build } = await import(require.resolve("vite"));
const { default: react } = await import(require.resolve("@vitejs/plugin-react"));
const { default: tailwind } = await import(require.resolve("tailwindcss"));
// Tailwind finds its configuration from the working directory.
process.chdir(ui);

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 } })
    .length;

async function measure(root, config) {
  const out = join(ui, "node_modules", ".page-size", root === ui ? "page" : "baseline");
  await build({ root, logLevel: "silent", ...config, build: { ...config.build, outDir: out, emptyOutDir: true } });
  const assets = join(out, "assets");
  const sizes = { js: [0, 0], css: [0, 0] };
  for (const f of readdirSync(assets)) {
    const bytes = readFileSync(join(assets, f));
    const kind = f.endsWith(".js") ? "js" : f.endsWith(".css") ? "css" : null;
    if (!kind) continue;
    sizes[kind][0] += bytes.length;
    sizes[kind][1] += brotli(bytes);
  }
  return sizes;
}

// The baseline: the same toolchain and settings, nothing of the page's own.
const base = join(ui, "node_modules", ".page-size", "baseline-src");
rmSync(base, { recursive: true, force: true });
mkdirSync(join(base, "src"), { recursive: true });
writeFileSync(join(base, "index.html"), '<!doctype html><html><body><div id="root"></div><script type="module" src="/src/main.tsx"></script></body></html>');
writeFileSync(join(base, "src", "index.css"), "@tailwind base;\n");
writeFileSync(
  join(base, "src", "main.tsx"),
  'import { createRoot } from "react-dom/client";\nimport { create } from "zustand";\nimport "./index.css";\n' +
    "const useS = create(() => ({ n: 0 }));\nfunction App() { const n = useS((s) => s.n); return <div>{n}</div>; }\n" +
    'createRoot(document.getElementById("root")!).render(<App />);\n',
);
const page = await measure(ui, { configFile: join(ui, "vite.config.ts") });
const baseline = await measure(base, {
  configFile: false,
  plugins: [react()],
  css: { postcss: { plugins: [tailwind({ content: [join(base, "src/*.tsx")] })] } },
  build: { sourcemap: false, modulePreload: { polyfill: false }, target: "es2022" },
});
const kb = (n) => (n / 1024).toFixed(1);
for (const [name, s] of [["page", page], ["baseline", baseline]]) {
  const total = s.js[1] + s.css[1];
  console.log(
    `${name.padEnd(8)} script ${kb(s.js[0])} KiB raw / ${kb(s.js[1])} KiB br, style ${kb(s.css[0])} KiB raw / ` +
      `${kb(s.css[1])} KiB br, total ${kb(total)} KiB br`,
  );
}
const pageTotal = page.js[1] + page.css[1];
console.log(`goal: at most 80 KiB br in total; the page is ${kb(pageTotal)} KiB, ${kb(pageTotal - baseline.js[1] - baseline.css[1])} KiB above the baseline`);
