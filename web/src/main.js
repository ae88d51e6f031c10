// The main page: a greeting form whose answer comes from the native "greet" command.
import "./index.css";
import { startUpdatePrompt } from "./update.js";

const state = { name: "", greeting: "" };

function element(tag, properties = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(properties)) node.setAttribute(key, value);
  node.append(...children);
  return node;
}

const greetingLine = element("p");
function setGreeting(text) {
  state.greeting = text;
  // Text, never markup: a name may hold anything.
  greetingLine.textContent = text;
}

const input = element("input", { id: "greet-input", placeholder: "Enter a name..." });
input.addEventListener("change", () => {
  state.name = input.value;
});

const form = element("form", { class: "row" }, [input, element("button", { type: "submit" }, ["Greet"])]);
form.addEventListener("submit", (event) => {
  event.preventDefault();
  // A rejection is left unhandled on purpose: the web view reports it in its console.
  window.quorbel.callCommand("greet", { name: state.name }).then(setGreeting);
});

const root = document.getElementById("root");
root.append(element("main", { class: "container" }, [element("p", {}, ["QuorBel!"]), form, greetingLine]));

startUpdatePrompt();
