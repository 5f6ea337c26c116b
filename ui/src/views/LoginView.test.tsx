import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useAuthStore } from "../stores/auth";
import { bridge } from "../test/bridgeDouble";
import { signedIn } from "../test/fixtures";
import LoginView from "./LoginView";

const email = () => screen.getByLabelText("Email") as HTMLInputElement;
const password = () => screen.getByLabelText("Password") as HTMLInputElement;
const submit = () => screen.getByRole("button") as HTMLButtonElement;

function fill(e: string, p: string) {
  fireEvent.change(email(), { target: { value: e } });
  fireEvent.change(password(), { target: { value: p } });
}

describe("sign-in view", () => {
  it("shows its texts, focuses the e-mail field and draws the logo", () => {
    render(<LoginView />);
    expect(screen.getByRole("heading", { name: "Sign in to Pelvane" })).toBeTruthy();
    expect(screen.getByText("Track time and capture activity from your desktop.")).toBeTruthy();
    expect(document.activeElement).toBe(email());
    expect(email().type).toBe("email");
    expect(email().required && password().required).toBe(true);
    expect(password().placeholder).toBe("\u2022".repeat(8));
    expect(screen.getByText(/^\S+ \u00b7 v0\.1\.0$/)).toBeTruthy();
    expect(document.querySelectorAll("svg circle").length).toBe(2);
  });

  it.each([
    ["", ""],
    ["ada@example.com", ""],
    ["", "pw"],
  ])("with e-mail %j and password %j the button is disabled and submitting sends nothing", (e, p) => {
    render(<LoginView />);
    fill(e, p);
    expect(submit().disabled).toBe(true);
    fireEvent.submit(submit().form!);
    expect(bridge.calls).toEqual([]);
  });

  it("an address without an at sign is stopped by the form's own validation", () => {
    render(<LoginView />);
    fill("ada.example.com", "pw");
    expect(email().validity.valid).toBe(false);
    fireEvent.click(submit());
    expect(bridge.calls).toEqual([]);
  });

  it("sends both texts exactly as typed and hands the answer to the store", async () => {
    bridge.answer("cmd_login", signedIn);
    render(<LoginView />);
    fill(" Ada@Example.com", " pw ");
    // The browser trims the value of an e-mail input itself; what it holds is sent unchanged.
    const typed = email().value;
    await act(async () => fireEvent.click(submit()));
    expect(bridge.calls).toEqual([{ cmd: "cmd_login", args: { email: typed, password: " pw " } }]);
    expect(useAuthStore.getState().auth).toEqual(signedIn);
  });

  it("is busy while signing in: the button reads Signing in… and a second submit sends nothing", async () => {
    bridge.hold("cmd_login");
    render(<LoginView />);
    fill("ada@example.com", "pw");
    fireEvent.click(submit());
    expect(submit().textContent).toBe("Signing in\u2026");
    expect(submit().disabled).toBe(true);
    expect(email().disabled || password().disabled).toBe(false);
    fireEvent.submit(submit().form!);
    expect(bridge.callsOf("cmd_login")).toHaveLength(1);
    await act(async () => bridge.release("cmd_login", "unauthenticated", true));
    expect(submit().textContent).toBe("Sign in");
  });

  it.each([
    ["unauthenticated", "Invalid email or password. Please try again."],
    ["not signed in", "Invalid email or password. Please try again."],
    [" unauthenticated ", " unauthenticated "],
    ["Unauthenticated", "Unauthenticated"],
    ["network error: Could not connect to server", "network error: Could not connect to server"],
    ["server error 500: Internal Server Error", "server error 500: Internal Server Error"],
    [{ message: "unauthenticated" }, "Invalid email or password. Please try again."],
    [{ code: 7 }, "Login failed"],
    [null, "Login failed"],
  ])("a rejection %j shows %j and keeps the fields", async (reason, shown) => {
    bridge.reject("cmd_login", reason);
    render(<LoginView />);
    fill("ada@example.com", "wrong");
    await act(async () => fireEvent.click(submit()));
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect([email().value, password().value]).toEqual(["ada@example.com", "wrong"]);
    expect(useAuthStore.getState().auth).toBeNull();
  });

  it("a new submit clears the old error line before the answer", async () => {
    bridge.reject("cmd_login", "unauthenticated");
    render(<LoginView />);
    fill("ada@example.com", "wrong");
    await act(async () => fireEvent.click(submit()));
    expect(screen.getByRole("alert")).toBeTruthy();
    bridge.hold("cmd_login");
    fill("ada@example.com", "right");
    fireEvent.click(submit());
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => bridge.release("cmd_login", signedIn));
  });

  // The engine drops the focus of the button it disables; the form takes it back.
  it.each([
    ["refused credentials: the password", "unauthenticated", () => password()],
    ["any other failure: the button", "network error: Could not connect to server", () => submit()],
  ])("a failure by the button puts the focus in the form, on %s", async (_name, reason, target) => {
    bridge.hold("cmd_login");
    render(<LoginView />);
    fill("ada@example.com", "wrong");
    submit().focus();
    fireEvent.click(submit());
    // jsdom keeps the focus on a disabled button; the engine lets it go to the page.
    const lost = vi.spyOn(document, "activeElement", "get").mockReturnValue(document.body);
    await act(async () => bridge.release("cmd_login", reason, true));
    lost.mockRestore();
    expect(document.activeElement).toBe(target());
  });

  it("a failure by Enter in a field leaves the focus in that field", async () => {
    bridge.reject("cmd_login", "unauthenticated");
    render(<LoginView />);
    fill("ada@example.com", "wrong");
    email().focus();
    await act(async () => fireEvent.submit(email().form!));
    expect(screen.getByRole("alert")).toBeTruthy();
    expect(document.activeElement).toBe(email());
  });
});
