// The page-side bridge: calls with one-shot callbacks, argument encoding, the queue of early calls, channels,
// resource handles and event listeners.
(function (wire) {
  const internals = window.__QUORBEL_INTERNALS__;

  function unregisterCallback(id) {
    Reflect.deleteProperty(window, "_" + id);
  }

  function registerCallback(callback, once) {
    let id;
    do {
      id = crypto.getRandomValues(new Uint32Array(1))[0];
    } while (Object.prototype.hasOwnProperty.call(window, "_" + id));
    const name = "_" + id;
    const fn = once
      ? (value) => {
          unregisterCallback(id);
          return callback(value);
        }
      : callback;
    Object.defineProperty(window, name, { value: fn, writable: false, configurable: true });
    return id;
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

  function flush() {
    if (typeof internals.ipc !== "function") return;
    clearInterval(timer);
    timer = null;
    while (queue.length) internals.ipc(queue.shift());
  }

  function send(message) {
    if (typeof internals.ipc === "function" && queue.length === 0) {
      internals.ipc(message);
      return;
    }
    queue.push(message);
    if (timer === null) timer = setInterval(flush, 50);
  }

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      const callback = registerCallback((value) => {
        unregisterCallback(error);
        resolve(value);
      }, true);
      const error = registerCallback((value) => {
        unregisterCallback(callback);
        reject(value);
      }, true);
      let encoded;
      try {
        encoded = encode(args);
      } catch (e) {
        unregisterCallback(callback);
        unregisterCallback(error);
        throw e;
      }
      send({ cmd, callback, error, options, ...encoded });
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
