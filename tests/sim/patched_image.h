// What a device's flash must hold after an update: the firmware image of a
// firmware file with the serial number written in, as the update patches it.
#ifndef GVSIM_PATCHED_IMAGE_H
#define GVSIM_PATCHED_IMAGE_H

#include <gtest/gtest.h>

#include <vector>

#include "tool/bird_file.h"

namespace gvsim {

// The first firmware block's image of `file` with `serial` patched in; a file
// that does not load or take the serial number fails the test.
inline std::vector<u8> PatchedFirmwareImage(const std::vector<u8>& file, u32 serial) {
  BirdFile bird;
  EXPECT_TRUE(bird.loadFromBuffer(file.data(), file.size()));
  EXPECT_TRUE(bird.setSerialNumber(serial));
  const auto image = bird.blockImage(bird.blocksOfType(BIRD_BLOCK_FIRMWARE).at(0));
  return std::vector<u8>(image.begin(), image.end());
}

}  // namespace gvsim

#endif
