/*
 * Builds the program's reference as plain data: one command with its flags, message fields and
 * examples, then the sections, exit statuses and related programs around it. A private builder
 * fills the structure from top to bottom, and the public accessor keeps the single result and
 * hands out a reference to it. The texts restate behaviour that is implemented elsewhere and
 * nothing here checks them against it, so a change to a flag, a message key or an exit status has
 * to be repeated here.
 */
#include "reference/voice_reference.h"

namespace quorvel::voice {
namespace {

reference::ProgramReference makeVoiceReference() {
  reference::ProgramReference p;
  p.program = "quorvel-voice";
  p.version = QUORVEL_VERSION;
  p.summary = "voice typing without windows: speech to text as JSON lines";
  p.description =
      "Turns speech into text with an on-device recogniser and reports progress and results as JSON messages, one "
      "object per line: to a Unix-domain socket given by the automation host, or to standard output. The default "
      "mode listens to the microphone (the sound server's default source) until the peer writes anything on the "
      "socket, then sends the final text; --file transcribes an audio file; --check reports whether the language is "
      "ready.";
  reference::CommandReference c;
  // Copied from the program's summary, so p.summary must be set before this line.
  c.summary = p.summary;
  c.usage = "[--socket PATH] [--language LOCALE] [--file AUDIO] [--check]";
  c.description =
      "Flags are looked up anywhere among the arguments; a flag that takes a value takes the next argument, whatever "
      "it is, and counts as absent when it is the last one. Other arguments are ignored.";
  // Switches leave the value name empty and have "off" as their default; flags with a value name
  // it and describe what its absence means. The last string is a further note, filled in for
  // --language only.
  c.flags = {
      {"socket", "PATH", "path", "absent (messages on standard output)",
       "Connect to this Unix-domain stream socket and send the messages over it; a byte from the peer stops "
       "listening, and the peer closing the socket ends the program at once with status 0. A path of 104 bytes or "
       "more, or one nobody listens on, ends the program with status 1 without a message.",
       ""},
      {"language", "LOCALE", "text", "absent",
       "The first language to try (en_US, en-US); then the user's preferred "
       "languages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) and en_US. The first "
       "one the recogniser has, or an equivalent, is used.",
       "a language the recogniser does not have gives way to the next one"},
      {"file", "AUDIO", "path", "absent",
       "Transcribe this audio file (any format the media library reads) instead "
       "of listening; its messages always go to standard output and end with "
       "\"done\" carrying the language.",
       ""},
      {"check", "", "switch", "off",
       "Report on standard output whether the chosen language is ready, without "
       "downloading anything; --file is then ignored.",
       ""},
      {"help", "", "switch", "off", "Print this text and exit, starting nothing.", ""},
      {"version", "", "switch", "off", "Print the version and exit.", ""},
  };
  c.resultIntro =
      "Messages are JSON objects, one per line, named by \"type\": preparing (the language model is being "
      "downloaded), listening (the microphone is on), text (the transcript so far), done (the final transcript; "
      "status 0 follows) and error (status 1 follows). The check mode prints one object without \"type\".";
  // The texts open with the message types that carry the key, because one key can differ between
  // messages: "text" is the transcript so far in a text message and the final transcript in done.
  // The keys without a type belong to the check line.
  c.fields = {
      {"type", "string", "", "preparing, listening, text, done or error."},
      {"percent", "integer", "%", "preparing: how much of the model is downloaded, 0 to 99."},
      {"text", "string", "", "text: the transcript so far, trimmed; done: the final transcript."},
      {"language", "string", "", "done of --file, and the check line: the locale recognised (en_US)."},
      {"code", "string", "", "error: no_language, download_failed, microphone_off, no_microphone or failed."},
      {"message", "string", "",
       "error: the reason, for a person. failed reads \"Voice typing stopped: \" and the "
       "platform's reason; when no sound server is running it says how to start one."},
      {"ready", "boolean", "", "The check line: true when the language needs no download."},
      {"download", "string", "", "The check line: what would be downloaded, or empty."},
  };
  // The check line shows its keys in alphabetical order because nlohmann::json sorts object keys
  // by default. The file mode test compares that line byte for byte, so the example and the test
  // should change together.
  c.examples = {
      {"quorvel-voice --socket /tmp/voice.sock", "Dictation over the host's socket until it writes a byte."},
      {"quorvel-voice --file memo.ogg --language en_US", "Prints the transcript of memo.ogg as a done line."},
      {"quorvel-voice --check",
       "Prints {\"download\":\"\",\"language\":\"en_US\",\"ready\":true} when the English "
       "model is installed."},
  };
  // The command is copied into the list here, so anything set on c after this line would not reach
  // the result.
  p.commands = {c};
  p.sections = {
      {"Sound server",
       "The microphone is read through PulseAudio's protocol, which PipeWire also speaks (PULSE_SERVER chooses "
       "another server). \"Voice typing stopped: Connection refused\" means no sound server is running: start it "
       "with systemctl --user start pipewire-pulse (or pulseaudio --start) and try again."},
      {"Files",
       "Language models are installed under $XDG_DATA_HOME/Quorvel/voice/models (default "
       "~/.local/share/Quorvel/voice/models); the system's own models are used as they are. QUORVEL_VOICE_CATALOG_URL "
       "names another catalogue of models to download from."},
  };
  // Status 1 has two forms: with an error message on the stream, or silent when the socket cannot
  // be connected, since there is then no peer to tell.
  p.exitStatuses = {
      {0, "After done, after the check line, or when the peer closes the socket (also for --help and --version)."},
      {1, "After an error message, or at once when --socket cannot be connected."},
  };
  p.seeAlso = {"quorvel-vision", "QuorvelSetup"};
  return p;
}

}  // namespace

const reference::ProgramReference& voiceReference() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The language makes this initialisation happen once even when several threads call at the same
  // time.
  static const reference::ProgramReference program = makeVoiceReference();
  return program;
}

}  // namespace quorvel::voice
