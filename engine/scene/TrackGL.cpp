/*
 * Builds the Scene's per-track record from a handler and a plane, both held weakly. It describes
 * the record by the handler's description and the plane's name, using "(null)" for either that is
 * gone.
 */
#include "engine/scene/TrackGL.h"

#include "engine/platform/Log.h"

namespace tolvane {

std::shared_ptr<TrackGL> TrackGL::trackGLWithHandler(const std::shared_ptr<TrackStateSource>& handler,
                                                     const std::shared_ptr<TexturedPlane>& objectData) {
  // Built with new because the constructor is private.
  std::shared_ptr<TrackGL> record(new TrackGL());
  record->handler_ = handler;
  record->objectData_ = objectData;
  return record;
}

TrackGL::~TrackGL() { syphonServer_.reset(); }

std::string TrackGL::description() const {
  const auto handler = handler_.lock();
  const auto plane = objectData_.lock();
  return stringFormat("TrackGL with handler:%s and gl object:%s", handler ? handler->description().c_str() : "(null)",
                      plane ? plane->name().c_str() : "(null)");
}

}  // namespace tolvane
