#pragma once
// What becomes of a decoded frame before it is uploaded: either the CPU turns it into a packed
// 8-bit picture ('BGRA' or 'RGBA', rows tightly packed), or, for the planar YUV formats the GPU
// conversion takes (YuvToRgbaPass), the frame is kept as it is in a planar picture and the render
// queue converts it while drawing it into the texture. Both apply the same colour conversion:
// the matrix of the frame's colour space (BT.709 also when unspecified at 720 rows and more,
// BT.2020, BT.601 otherwise) and its range (full for JPEG-range frames and the yuvj formats).
//
// CPU conversion: 10-bit 4:2:2 and 4:4:4 pictures (ProRes) by PlanarToPacked in horizontal bands,
// on the converting thread and up to three helper queues at once; everything else by swscale.
//
// Threads: a PictureConverter serves one thread at a time; wrapPlanarFrame() any thread.

#include <cstdint>
#include <memory>

#include "engine/sources/Picture.h"

struct AVFrame;

namespace tolvane {

// The colour conversion of a YUV frame.
struct YuvColour {
  int swsColorspace = 0;  // SWS_CS_*
  bool fullRange = false;
};
YuvColour yuvColourOf(const AVFrame* frame);

// The layout of a frame whose format the GPU conversion takes: three planes Y, U, V of 8-bit or
// 9..16-bit little-endian samples, chroma subsampled by at most two either way, no alpha, rows
// top-down. False for anything else (those are converted on the CPU).
bool planarLayoutOf(const AVFrame* frame, PlanarLayout* layout);

// A planar picture holding the frame, or nullptr when planarLayoutOf() refuses its format.
std::shared_ptr<Picture> wrapPlanarFrame(const AVFrame* frame);

class PictureConverter {
 public:
  // threads: conversion threads, 0 chosen per format (swscale: one for 8-bit 4:2:0, one per core
  // but one otherwise; the 10-bit planar converter: one per two cores, at most four).
  // pixelFormat: kPixelFormatRGBA or kPixelFormatBGRA.
  PictureConverter(int threads, uint32_t pixelFormat);
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // The frame as a packed picture; nullptr (logged) when it cannot be converted. A planar picture
  // (wrapPlanarFrame) is converted from the frame it holds.
  std::shared_ptr<Picture> convert(const AVFrame* frame);
  std::shared_ptr<Picture> convert(const Picture& planar);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
