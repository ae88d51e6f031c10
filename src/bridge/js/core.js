// The page-side bridge: calls with one-shot callbacks, argument encoding, the queue of early calls, channels,
// resource handles and event listeners.
(function (wire) {
  const internals = window.__QUORBEL_INTERNALS__;

  // Ids handed out and not yet released; a collision draws again. An id that becomes a global also keeps clear
  // of the page's own globals.
  const live = new Set();

  const isGlobal = (id) => Object.prototype.hasOwnProperty.call(window, "_" + id);

  function claim(candidate, asGlobal) {
    let id = candidate;
    while (live.has(id) || (asGlobal && isGlobal(id))) {
      id = crypto.getRandomValues(new Uint32Array(1))[0];
    }
    live.add(id);
    return id;
  }

  function drawId() {
    return claim(crypto.getRandomValues(new Uint32Array(1))[0], true);
  }

  function unregisterCallback(id) {
    live.delete(id);
    delete window["_" + id];
  }

  function define(id, fn) {
    Object.defineProperty(window, "_" + id, { value: fn, writable: false, configurable: true });
  }

  function registerCallback(callback, once) {
    const id = drawId();
    define(
      id,
      once
        ? (value) => {
            unregisterCallback(id);
            return callback(value);
          }
        : callback,
    );
    return id;
  }

  // The two one-shot callbacks of a call; whichever runs first removes both. They stay in this script until the
  // call goes through the message handler, whose replies arrive as scripts calling window["_" + id]: defining and
  // deleting two globals per call is the dearest step of a call on the call scheme, which needs neither. For the
  // same reason the ids are held clear of the page's globals only when they become globals: expose() may draw
  // them again, and returns the ones to send.
  function callPair(resolve, reject) {
    const ids = crypto.getRandomValues(new Uint32Array(2));
    let callback = claim(ids[0], false);
    let error = claim(ids[1], false);
    let exposed = false;
    let settled = false;
    const settle = (ok, value) => {
      if (settled) return;
      settled = true;
      live.delete(callback);
      live.delete(error);
      if (exposed) {
        delete window["_" + callback];
        delete window["_" + error];
      }
      (ok ? resolve : reject)(value);
    };
    const expose = () => {
      if (!exposed && !settled) {
        exposed = true;
        if (isGlobal(callback)) {
          live.delete(callback);
          callback = drawId();
        }
        if (isGlobal(error)) {
          live.delete(error);
          error = drawId();
        }
        define(callback, (value) => settle(true, value));
        define(error, (value) => settle(false, value));
      }
      return { callback, error };
    };
    return { callback, error, settle, expose };
  }

  function replacer(_key, value) {
    if (value instanceof Map) return Object.fromEntries(value);
    if (value instanceof Uint8Array) return Array.from(value);
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    return value;
  }

  function encode(args) {
    if (args instanceof ArrayBuffer) return { bytes: new Uint8Array(args) };
    if (ArrayBuffer.isView(args)) return { bytes: new Uint8Array(args.buffer, args.byteOffset, args.byteLength) };
    return { json: JSON.stringify(args, replacer) };
  }

  // Calls made before the transport exists wait here, in order.
  const queue = [];
  let timer = null;

  // Every rejection of a call is a string, like the native side's errors.
  function reasonText(e) {
    try {
      return e instanceof Error ? String(e.message) : String(e);
    } catch {
      return "the call could not be sent";
    }
  }

  // A message that the transport cannot send (a command name that is no valid UTF-16, an invalid header name)
  // rejects its own call and leaves the calls queued behind it alone.
  function deliver(message) {
    try {
      internals.ipc(message);
    } catch (e) {
      message.settle(false, reasonText(e));
    }
  }

  function flush() {
    if (typeof internals.ipc !== "function") return;
    clearInterval(timer);
    timer = null;
    while (queue.length) deliver(queue.shift());
  }

  function send(message) {
    if (typeof internals.ipc === "function" && queue.length === 0) {
      deliver(message);
      return;
    }
    queue.push(message);
    if (timer === null) timer = setInterval(flush, 50);
  }

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      const { callback, error, settle, expose } = callPair(resolve, reject);
      let name, encoded;
      try {
        name = String(cmd);
        encoded = encode(args);
      } catch (e) {
        // BigInt values and cyclic objects have no JSON form.
        settle(false, reasonText(e));
        return;
      }
      send({ cmd: name, callback, error, options, settle, expose, reasonText, ...encoded });
    });
  }

  class Channel {
    #handler = () => {};
    #next = 0;
    #pending = new Map();
    #end = undefined;

    constructor(handler) {
      if (handler) this.#handler = handler;
      this.id = registerCallback((data) => this.#receive(data), false);
    }

    set onmessage(handler) {
      this.#handler = handler;
    }

    get onmessage() {
      return this.#handler;
    }

    #deliver(message) {
      this.#next++;
      try {
        this.#handler(message);
      } catch (e) {
        // One faulty handler call must not stall the messages queued behind it.
        console.error(e);
      }
    }

    #receive(data) {
      const index = data.index;
      if ("end" in data) {
        if (index === this.#next) unregisterCallback(this.id);
        else this.#end = index;
        return;
      }
      if (index !== this.#next) {
        this.#pending.set(index, data.message);
        return;
      }
      this.#deliver(data.message);
      while (this.#pending.has(this.#next)) {
        const message = this.#pending.get(this.#next);
        this.#pending.delete(this.#next);
        this.#deliver(message);
      }
      if (this.#end === this.#next) unregisterCallback(this.id);
    }

    toJSON() {
      return wire.channelPrefix + this.id;
    }
  }

  class Resource {
    #rid;

    constructor(rid) {
      this.#rid = rid;
    }

    get rid() {
      return this.#rid;
    }

    close() {
      return invoke("plugin:resources|close", { rid: this.#rid });
    }
  }

  async function listen(event, handler, target = { kind: "Any" }) {
    const id = registerCallback(handler, false);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, target, handler: id });
    } catch (e) {
      unregisterCallback(id);
      throw e;
    }
    return () => {
      unregisterCallback(id);
      return invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  for (const [name, value] of Object.entries({ invoke, transformCallback: registerCallback, unregisterCallback, listen })) {
    Object.defineProperty(internals, name, { value });
  }
  Object.defineProperty(window, "quorbel", {
    value: Object.freeze({ callCommand: invoke, Channel, Resource }),
    enumerable: true,
  });
})
