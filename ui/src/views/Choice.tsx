import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { keyOf } from "../lib/keys";

export interface ChoiceOption {
  value: string;
  text: string;
}

interface Props {
  label: string;
  className: string;
  disabled: boolean;
  value: string;
  options: ChoiceOption[];
  onChoose: (value: string) => void;
}

// Options a Page Up or Page Down moves over: about what the list shows at once.
const PAGE = 8;

// A select whose list of options the page draws itself. The engine's own list
// is a toolkit menu in the desktop's light colours, as wide as the longest
// option and free to run past the window; this one is dark and as wide as the
// select. The select itself stays, for its value, its role and the keys that
// change it without opening a list.
export default function Choice({ label, className, disabled, value, options, onChoose }: Props) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const select = useRef<HTMLSelectElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const id = useId();
  const chosen = Math.max(
    0,
    options.findIndex((o) => o.value === value),
  );

  const show = () => {
    setActive(chosen);
    setOpen(true);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) select.current?.focus();
  };
  const choose = (i: number) => {
    close(true);
    const option = options[i];
    if (option !== undefined && option.value !== value) onChoose(option.value);
  };

  // A select disabled or emptied under the open list closes it.
  const openable = !disabled && options.length > 0;
  useEffect(() => {
    if (open && !openable) close(false);
  }, [open, openable]);

  // The highlighted option holds the focus, so that a screen reader reads it.
  useEffect(() => {
    if (!open) return;
    const item = list.current?.children[active] as HTMLElement | undefined;
    item?.focus();
    item?.scrollIntoView?.({ block: "nearest" });
  }, [open, active]);

  // A press anywhere else closes the list without a choice.
  useEffect(() => {
    if (!open) return;
    const away = (e: MouseEvent) => {
      const target = e.target as Node;
      if (!list.current?.contains(target) && !select.current?.contains(target)) close(false);
    };
    document.addEventListener("mousedown", away, true);
    return () => document.removeEventListener("mousedown", away, true);
  }, [open]);

  const onSelectKey = (e: KeyboardEvent<HTMLSelectElement>) => {
    // The keys that would open the engine's list open this one; the arrows
    // keep changing the value in place, as a closed select does.
    const opens = e.key === " " || e.key === "Enter" || e.key === "F4" || (e.altKey && (e.key === "ArrowDown" || e.key === "ArrowUp"));
    if (!opens) return;
    e.preventDefault();
    if (openable) show();
  };

  const onListKey = (e: KeyboardEvent<HTMLUListElement>) => {
    const last = options.length - 1;
    const move = (to: number) => setActive(Math.min(last, Math.max(0, to)));
    switch (keyOf(e)) {
      case "ArrowDown":
        move(active + 1);
        break;
      case "ArrowUp":
        move(active - 1);
        break;
      case "PageDown":
        move(active + PAGE);
        break;
      case "PageUp":
        move(active - PAGE);
        break;
      case "Home":
        move(0);
        break;
      case "End":
        move(last);
        break;
      case "Enter":
      case " ":
        choose(active);
        break;
      case "Escape":
      case "Tab":
        close(true);
        break;
      default: {
        // Typing a letter goes to the next option that begins with it.
        if (e.key.length !== 1 || e.ctrlKey || e.altKey || e.metaKey) return;
        const letter = e.key.toLocaleLowerCase();
        for (let step = 1; step <= options.length; step++) {
          const i = (active + step) % options.length;
          if (options[i].text.trimStart().toLocaleLowerCase().startsWith(letter)) {
            setActive(i);
            break;
          }
        }
      }
    }
    e.preventDefault();
  };

  return (
    <div className="relative">
      <select
        ref={select}
        aria-label={label}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        className={className}
        disabled={disabled}
        value={value}
        onChange={(e) => onChoose(e.target.value)}
        onKeyDown={onSelectKey}
        onMouseDown={(e) => {
          if (e.button !== 0) return;
          e.preventDefault();
          select.current?.focus();
          if (open) close(true);
          else if (openable) show();
        }}
      >
        {options.map((o, i) => (
          <option key={`${o.value}#${i}`} value={o.value}>
            {o.text}
          </option>
        ))}
      </select>
      {open && (
        <ul
          ref={list}
          id={id}
          role="listbox"
          aria-label={label}
          className="absolute left-0 right-0 top-full mt-1 z-40 max-h-60 overflow-y-auto py-1 bg-slate-800 border border-slate-700 rounded-lg shadow-xl"
          onKeyDown={onListKey}
          onBlur={(e) => {
            const to = e.relatedTarget as Node | null;
            if (to === null || (!list.current?.contains(to) && to !== select.current)) close(false);
          }}
        >
          {options.map((o, i) => (
            <li
              key={`${o.value}#${i}`}
              role="option"
              aria-selected={i === chosen}
              tabIndex={-1}
              className={`px-3 py-1.5 text-sm truncate cursor-default outline-none ${
                i === active ? "bg-brand-600 text-white" : "text-slate-100"
              } ${i === chosen ? "font-medium" : ""}`}
              onMouseEnter={() => setActive(i)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => choose(i)}
            >
              {o.text}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
