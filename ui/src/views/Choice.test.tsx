import { fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import Choice, { type ChoiceOption } from "./Choice";

const options: ChoiceOption[] = [
  { value: "", text: "Select a project…" },
  { value: "p-1", text: "Difference Engine" },
  { value: "p-2", text: "Analytical Engine" },
  { value: "p-3", text: "Jacquard Loom" },
];

function Harness({ disabled = false, onChoose }: { disabled?: boolean; onChoose: (v: string) => void }) {
  const [value, setValue] = useState("p-1");
  return (
    <>
      <Choice
        label="Project"
        className=""
        disabled={disabled}
        value={value}
        options={options}
        onChoose={(v) => {
          setValue(v);
          onChoose(v);
        }}
      />
      <button type="button">elsewhere</button>
    </>
  );
}

const select = () => screen.getByRole("combobox", { name: "Project" }) as HTMLSelectElement;
const list = () => screen.queryByRole("listbox");
const focusedText = () => document.activeElement?.textContent;

function shown(disabled = false) {
  const onChoose = vi.fn();
  render(<Harness disabled={disabled} onChoose={onChoose} />);
  select().focus();
  return onChoose;
}

describe("a select with a list the page draws", () => {
  it.each([
    ["Space", { key: " " }],
    ["Enter", { key: "Enter" }],
    ["F4", { key: "F4" }],
    ["Alt+Down", { key: "ArrowDown", altKey: true }],
    ["Alt+Up", { key: "ArrowUp", altKey: true }],
  ])("%s opens the list on the chosen option, with every option and its state", (_name, key) => {
    shown();
    expect(list()).toBeNull();
    fireEvent.keyDown(select(), key);
    expect(within(list()!).getAllByRole("option").map((o) => o.textContent)).toEqual(options.map((o) => o.text));
    expect(select().getAttribute("aria-expanded")).toBe("true");
    expect(select().getAttribute("aria-controls")).toBe(list()!.id);
    expect(focusedText()).toBe("Difference Engine");
    expect(document.activeElement!.getAttribute("aria-selected")).toBe("true");
  });

  it("arrows on the closed select change the value in place and open nothing", () => {
    const onChoose = shown();
    fireEvent.keyDown(select(), { key: "ArrowDown" });
    fireEvent.change(select(), { target: { value: "p-2" } });
    expect(list()).toBeNull();
    expect(onChoose).toHaveBeenCalledWith("p-2");
  });

  it.each([
    ["Down, Enter", ["ArrowDown", "Enter"], "p-2"],
    ["Down, Down, Space", ["ArrowDown", "ArrowDown", " "], "p-3"],
    ["End, Down, Enter stays on the last", ["End", "ArrowDown", "Enter"], "p-3"],
    ["Home, Up, Enter stays on the first", ["Home", "ArrowUp", "Enter"], ""],
    ["Page Down, Enter", ["PageDown", "Enter"], "p-3"],
    ["Page Down, Page Up, Enter", ["PageDown", "PageUp", "Enter"], ""],
    ["a letter goes to the next option it begins", ["j", "Enter"], "p-3"],
  ])("%s chooses, closes the list and gives the focus back to the select", (_name, keys, chosen) => {
    const onChoose = shown();
    fireEvent.keyDown(select(), { key: " " });
    for (const key of keys) fireEvent.keyDown(document.activeElement!, { key });
    expect(list()).toBeNull();
    expect(onChoose.mock.calls).toEqual([[chosen]]);
    expect(select().value).toBe(chosen);
    expect(document.activeElement).toBe(select());
  });

  // Shift+Tab as WebKitGTK names it: an unnamed key on the Tab key.
  it.each([
    ["Escape", { key: "Escape" }],
    ["Tab", { key: "Tab" }],
    ["Shift+Tab", { key: "Unidentified", code: "Tab", shiftKey: true }],
  ])("%s closes the list without a choice, the focus on the select", (_name, event) => {
    const onChoose = shown();
    fireEvent.keyDown(select(), { key: "Enter" });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    fireEvent.keyDown(document.activeElement!, event);
    expect(list()).toBeNull();
    expect(onChoose).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(select());
  });

  it("by pointer: a press opens it, a click on an option chooses, a press elsewhere closes", () => {
    const onChoose = shown();
    fireEvent.mouseDown(select());
    const item = screen.getByText("Jacquard Loom", { selector: "li" });
    fireEvent.click(item);
    expect(onChoose.mock.calls).toEqual([["p-3"]]);
    expect(list()).toBeNull();
    fireEvent.mouseDown(select());
    expect(list()).not.toBeNull();
    fireEvent.mouseDown(screen.getByText("elsewhere"));
    expect(list()).toBeNull();
    expect(onChoose).toHaveBeenCalledTimes(1);
  });

  it("choosing the option already chosen reports nothing", () => {
    const onChoose = shown();
    fireEvent.keyDown(select(), { key: " " });
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    expect(list()).toBeNull();
    expect(onChoose).not.toHaveBeenCalled();
  });

  it("a disabled select opens no list, by key or by pointer", () => {
    shown(true);
    fireEvent.keyDown(select(), { key: " " });
    fireEvent.mouseDown(select());
    expect(list()).toBeNull();
  });
});
