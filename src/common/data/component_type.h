#pragma once
// The engine's component types, the "type" of each entry of the gateway's component list.
// Frozen: the gateway, the OEM table and the window's display names use these numbers. They
// equal the product environment's component kinds for the same components, but the two are
// separate numberings and one is never passed where the other is expected.

#include <cstdint>

enum class ComponentType : int32_t {
  kOther = 0,
  kMain = 1,            // the store product itself: always installed, its failure fails the install
  kBox = 2,             // the virtualisation box: downloaded and verified only, with full-install
  kImage = 3,           // the Android image: kept when engine-type is 1
  kRuntime = 4,         // the mini-program runtime: kept when engine-type is 2 or client type 4
  kVxGamer = 5,
  kApplet = 6,
  kVaderi = 7,
  kHoxenEngine = 12,
  kKnowledgebase = 13,
  kAiNirro = 201,
};

constexpr int32_t ToInt(ComponentType type) { return static_cast<int32_t>(type); }
