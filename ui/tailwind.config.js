/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        brand: { 300: "#a5b4fc", 500: "#6366f1", 600: "#4f46e5", 800: "#3730a3" },
      },
    },
  },
  plugins: [],
};
