// Debian's Chromium has a WebCodecs VideoDecoder that refuses every HEVC configuration, so pages
// that must really decode get this stand-in instead: it accepts any configuration and answers
// every chunk with a plain picture of the configured size, a few milliseconds later, as a decoder
// would. Give the function to `addInitScript`; it runs in the page and must stay self-contained.
export function installStandInDecoder() {
  class StandInDecoder extends EventTarget {
    constructor({ output }) {
      super();
      this.output = output;
      this.state = "unconfigured";
      this.decodeQueueSize = 0;
    }
    static async isConfigSupported(config) {
      return { supported: true, config };
    }
    configure(config) {
      this.config = config;
      this.state = "configured";
    }
    decode(chunk) {
      if (this.state !== "configured") throw new DOMException("decoder not configured", "InvalidStateError");
      this.decodeQueueSize += 1;
      setTimeout(() => {
        if (this.state !== "configured") return;
        this.decodeQueueSize -= 1;
        this.dispatchEvent(new Event("dequeue"));
        const picture = new OffscreenCanvas(this.config.codedWidth, this.config.codedHeight);
        const context = picture.getContext("2d");
        context.fillStyle = "#336699";
        context.fillRect(0, 0, picture.width, picture.height);
        this.output(new VideoFrame(picture, { timestamp: chunk.timestamp }));
      }, 5);
    }
    close() {
      this.state = "closed";
    }
  }
  window.VideoDecoder = StandInDecoder;
}
