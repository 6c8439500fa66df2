// A drawn source for development: a moving bar over a grid, with marks for
// the input it received, so a viewer can see its input arrive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/screen/source.h"

namespace varnel::screen {

// One drawn picture, RGB, 3 bytes a pixel.
struct Drawing {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  // The colour at (x, y).
  uint32_t At(int x, int y) const;
};

class Synthetic : public Source, public std::enable_shared_from_this<Synthetic> {
 public:
  Synthetic(int width, int height, Duration every, const Clock* clock = nullptr);
  bool CanInput() override { return true; }
  std::vector<std::string> Codecs() override { return {"jpeg"}; }
  // The pictures have the Synthetic's own size, whatever is wanted.
  Result<std::unique_ptr<Stream>> Start(const Context& ctx, const Want& want) override;

  // Every input its streams received so far, in order.
  std::vector<Input> Inputs() const;
  void Add(const Input& in);
  // The picture for `passed` since a stream's start.
  Drawing Draw(Duration passed) const;

  const int Width, Height;
  const Duration Every;
  const Clock& clock() const { return *clock_; }

 private:
  const Clock* const clock_;
  mutable Mutex mu_;
  std::vector<Input> inputs_ VARNEL_GUARDED_BY(mu_);
};

std::shared_ptr<Synthetic> NewSynthetic(int width, int height, const Clock* clock = nullptr);

// A baseline JPEG of the drawing.
Result<std::string> EncodeJPEG(const Drawing& d, int quality);

}  // namespace varnel::screen
