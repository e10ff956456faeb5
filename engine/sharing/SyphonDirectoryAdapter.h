#pragma once
// The track handlers' view of the frame-sharing directory (SyphonDirectory): the backend's
// servers, in the backend's order, as the handlers' server descriptions. Any thread.

#include <memory>

#include "engine/sharing/SharingBackend.h"
#include "engine/sources/SourceDelegates.h"

namespace tolvane {

class SyphonDirectoryAdapter final : public SyphonDirectory {
 public:
  explicit SyphonDirectoryAdapter(std::shared_ptr<SharingBackend> backend) : backend_(std::move(backend)) {}
  std::vector<SyphonServerDescription> servers() const override {
    std::vector<SyphonServerDescription> list;
    if (!backend_) return list;
    for (const auto& server : backend_->servers()) list.push_back({server.appName, server.name, server.uuid});
    return list;
  }

 private:
  std::shared_ptr<SharingBackend> backend_;
};

}  // namespace tolvane
