// The picture-source contract the screen server streams from: what a viewer
// wants, the pictures a source delivers, a viewer's input, and the sources
// and streams themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"

namespace varnel::screen {

// What the server asks of a source when a viewer starts watching.
struct Want {
  std::string Codec;  // "h264" or "jpeg"
  int Side = 0;       // the longest side of the pictures, in pixels
  int Rate = 0;       // bit/s
};

// One picture. For H.264 `Data` is one Annex B access unit, for JPEG one
// whole file; the size is the captured screen's, not the encoded one's.
struct Picture {
  bool Key = false;
  std::string Data;
  int Width = 0;
  int Height = 0;
  // Pictures were dropped right before this one: the consumer was late.
  bool Gap = false;
};

// One input event from a viewer, as it arrives in JSON ("ack" and "key"
// read into it too).
struct Input {
  std::string type;
  std::string phase;
  double x = 0, y = 0;
  int button = 0;
  double dx = 0, dy = 0;
  std::string key;
  std::string code;
  bool down = false;
  bool shift = false, ctrl = false, alt = false, meta = false;
  std::string text;
};
VARNEL_RECORD(Input, FIELD(type), FIELD_OMIT(phase), FIELD_OMIT(x), FIELD_OMIT(y), FIELD_OMIT(button),
              FIELD_OMIT(dx), FIELD_OMIT(dy), FIELD_OMIT(key), FIELD_OMIT(code), FIELD_OMIT(down),
              FIELD_OMIT(shift), FIELD_OMIT(ctrl), FIELD_OMIT(alt), FIELD_OMIT(meta), FIELD_OMIT(text));

// A source that cannot apply input now fails with this; the server knows
// it by identity.
extern const Error ErrNoInput;  // "screen: no input here"

// Why a stream's pictures were cut off.
extern const Error kErrTooLarge;  // "screen: a picture was too large"

// The largest picture any source hands over.
inline constexpr size_t kMaxPicture = 8u << 20;

using PictureQueue = Queue<Picture>;

// One capture for one viewer.
class Stream {
 public:
  virtual ~Stream() = default;
  // Stops the stream and frees what it holds.
  virtual void Close() = 0;
  // Why the stream ended (OK for an ordinary end); read after the picture
  // channel closed.
  virtual Status Err() = 0;
  virtual Status Input(const screen::Input& in) = 0;
  // The next picture should start anew.
  virtual void Key() = 0;
  // Closed when the stream ends.
  virtual PictureQueue& Pictures() = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual bool CanInput() = 0;
  // In the source's order of preference.
  virtual std::vector<std::string> Codecs() = 0;
  // ctx bounds the whole stream.
  virtual Result<std::unique_ptr<Stream>> Start(const Context& ctx, const Want& want) = 0;
};

// The Screen Recording and Accessibility states: "granted", "denied" or
// "unknown".
using Access = std::function<std::pair<std::string, std::string>()>;

// Offers a picture without waiting: true when taken. A full channel drops
// it and sets `gap`, so the next picture that gets through carries Gap.
bool Offer(PictureQueue& ch, Picture p, bool& gap);

}  // namespace varnel::screen
