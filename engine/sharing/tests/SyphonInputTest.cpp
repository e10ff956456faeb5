// The Syphon input's addresses, connection rules and delegate reports over the in-process
// sharing double (no GL): every directory event runs on the thread that causes it, so each step
// can be checked right after it.

#include <gtest/gtest.h>

#include <mutex>

#include "engine/sharing/InProcessSharing.h"
#include "engine/sharing/SyphonDirectoryAdapter.h"
#include "engine/sharing/TextureSourceSyphonInput.h"

namespace tolvane {
namespace {

// Turns each delegate report into one string, in arrival order, so a test can compare a whole
// sequence of reports with one expected list.
class RecordingDelegate : public TextureSourceSyphonInputDelegate {
 public:
  void serverUpdated(const SyphonServerDescription& s, bool thisClient) override {
    add("updated " + s.name + (thisClient ? " this" : " other"));
  }
  void connectionStatus(bool connected) override { add(connected ? "connected" : "not connected"); }
  void serverRetired(const SyphonServerDescription& s, bool thisClient) override {
    add("retired " + s.name + (thisClient ? " this" : " other"));
  }
  void serverAnnounced(const SyphonServerDescription& s, bool thisClient) override {
    add("announced " + s.name + (thisClient ? " this" : " other"));
  }
  void syphonInfo(const std::string& name, const std::string& app, const std::string& uuid, bool connected) override {
    add("info " + app + "/" + name + "/" + uuid + (connected ? " connected" : " not connected"));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Returns the reports and empties the list in one step under the lock, so each check sees only
    // what happened since the previous take.
    return std::exchange(events_, {});
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

class SyphonInputTest : public ::testing::Test {
 protected:
  // Each test gets a fresh in-process directory. Servers made with publish() report the
  // application name given here, as the server-list test checks.
  std::shared_ptr<InProcessSharing> sharing_ = std::make_shared<InProcessSharing>("Tolvane");
  RecordingDelegate delegate_;
};

TEST_F(SyphonInputTest, AddressesGiveApplicationNameAndUuid) {
  struct Case {
    const char* address;
    const char* app;
    const char* name;
    const char* uuid;
  };
  const Case cases[] = {
      {"SYPHON:///Painter;Pattern", "Painter", "Pattern", ""},
      {"SYPHON:///My%20App;My%20Server;id-1", "My App", "My Server", "id-1"},
      {"SYPHON:///Painter;none;id-2", "Painter", "", "id-2"},
      {"SYPHON:///Painter;Pattern;x%20y", "Painter", "Pattern", "x%20y"},  // the uuid is taken as it is
      {"SYPHON:///Painter;;", "Painter", "", ""},
      {"SYPHON:///Painter", "", "", ""},            // one field
      {"SYPHON:///a;b;c;d", "", "", ""},            // more than three
      {"SYPHON:///a;SYPHON:///b", "a", "b", ""},    // every scheme is removed
  };
  for (const auto& c : cases) {
    TextureSourceSyphonInput input(c.address, nullptr, sharing_);
    EXPECT_EQ(input.serverAppName(), c.app) << c.address;
    EXPECT_EQ(input.serverSyphonName(), c.name) << c.address;
    // An absent uuid would read "(none)" and fail, so every case expects a uuid that is present,
    // even when it is empty.
    EXPECT_EQ(input.serverUUID().value_or("(none)"), c.uuid) << c.address;
    EXPECT_FALSE(input.isReadyToDraw()) << c.address;
    // With no server published, no input connects, and each one reports the 640 by 360 fallback
    // size.
    EXPECT_EQ(input.imageSize(), (SizeD{640, 360}));
    EXPECT_EQ(input.subType(), TextureSourceSubType::kSyphonInput);
  }
}

// The maker the application hands the Scene makes inputs on the backend it was given; without
// a backend they are made all the same and never connect.
TEST_F(SyphonInputTest, TheScenesMakerMakesInputsOnItsBackend) {
  // The server stays published for both cases, so only the missing backend explains the second
  // input failing to connect.
  auto server = sharing_->publishAs("Painter", "Canvas", "uuid-a");
  struct Case {
    const char* name;
    std::shared_ptr<SharingBackend> backend;
    bool connected;
  };
  const Case cases[] = {{"on the backend", sharing_, true}, {"without a backend", nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<TextureSource> source = makeSyphonInputFactory(c.backend)("SYPHON:///Painter;Canvas", nullptr);
    auto* input = dynamic_cast<TextureSourceSyphonInput*>(source.get());
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->serverSyphonName(), "Canvas");
    EXPECT_EQ(input->isReadyToDraw(), c.connected);
    if (c.connected) {
      EXPECT_EQ(input->serverUUID(), "uuid-a");
    }
  }
}

TEST_F(SyphonInputTest, NoneConnectsToTheFirstServerAndReportsItsNames) {
  auto first = sharing_->publishAs("Painter", "Canvas", "uuid-a");
  auto second = sharing_->publishAs("Other", "Second", "uuid-b");
  // With "none" for both application and name, the input takes the first server published
  // (uuid-a), not the later one.
  TextureSourceSyphonInput input("SYPHON:///none;none", nullptr, sharing_);
  EXPECT_TRUE(input.isReadyToDraw());
  input.setDelegate(&delegate_);
  // Only the explicit updateDelegate produces a report here, and it is a single info line naming
  // the connected server.
  input.updateDelegate();
  EXPECT_EQ(delegate_.take(), (Events{"info Painter/Canvas/uuid-a connected"}));
  input.setDelegate(nullptr);
}

TEST_F(SyphonInputTest, NameAndApplicationFindAServerAndAUuidWinsOverChangedNames) {
  auto byName = sharing_->publishAs("Painter", "Canvas", "uuid-a");
  auto renamed = sharing_->publishAs("Painter", "Old name", "uuid-b");
  {
    TextureSourceSyphonInput input("SYPHON:///Painter;Canvas", nullptr, sharing_);
    EXPECT_TRUE(input.isReadyToDraw());
    EXPECT_EQ(input.serverUUID(), "uuid-a");
  }
  // The address below still carries the old name. Matching by uuid-b connects anyway, and the
  // input takes the server's new name.
  renamed->setName("New name");
  TextureSourceSyphonInput input("SYPHON:///Painter;Old%20name;uuid-b", nullptr, sharing_);
  EXPECT_TRUE(input.isReadyToDraw());
  EXPECT_EQ(input.serverSyphonName(), "New name");
  EXPECT_EQ(input.serverUUID(), "uuid-b");
}

TEST_F(SyphonInputTest, OwnServerRetiresAndComesBackUnderTheSameNames) {
  auto server = sharing_->publishAs("Painter", "Canvas", "uuid-a");
  auto other = sharing_->publishAs("Other", "Elsewhere", "uuid-o");
  TextureSourceSyphonInput input("SYPHON:///Painter;Canvas", nullptr, sharing_);
  input.setDelegate(&delegate_);
  ASSERT_TRUE(input.isReadyToDraw());

  // Dropping the last reference retires that server. The input reports it as another client's
  // server and then repeats its unchanged connected status.
  other.reset();  // another server's retirement leaves the connection alone
  EXPECT_EQ(delegate_.take(), (Events{"retired Elsewhere other", "connected"}));
  EXPECT_TRUE(input.isReadyToDraw());

  server.reset();
  // When its own server retires, the input disconnects and clears the uuid but keeps the name, so
  // a later server with the same names can be matched.
  EXPECT_EQ(delegate_.take(), (Events{"retired Canvas this", "not connected"}));
  EXPECT_FALSE(input.isReadyToDraw());
  EXPECT_FALSE(input.serverUUID().has_value());
  EXPECT_EQ(input.serverSyphonName(), "Canvas");

  // A new server of the same names (a new uuid): found by name and application.
  server = sharing_->publishAs("Painter", "Canvas", "uuid-new");
  // The new uuid differs, yet application and name match, so the input reconnects and takes
  // uuid-new.
  EXPECT_EQ(delegate_.take(), (Events{"announced Canvas this", "connected"}));
  EXPECT_TRUE(input.isReadyToDraw());
  EXPECT_EQ(input.serverUUID(), "uuid-new");

  // While connected, announcements leave the connection alone.
  auto third = sharing_->publishAs("Painter", "Canvas", "uuid-third");
  // A third server with the same names counts as another client's, since the input stays on
  // uuid-new.
  EXPECT_EQ(delegate_.take(), (Events{"announced Canvas other", "connected"}));
  EXPECT_EQ(input.serverUUID(), "uuid-new");
  input.setDelegate(nullptr);
}

TEST_F(SyphonInputTest, AnUpdateOfTheOwnServerRenamesTheInputAndReconnects) {
  auto server = sharing_->publishAs("Painter", "Canvas", "uuid-a");
  auto other = sharing_->publishAs("Other", "Elsewhere", "uuid-o");
  TextureSourceSyphonInput input("SYPHON:///Painter;Canvas", nullptr, sharing_);
  input.setDelegate(&delegate_);
  // Renaming the connected server renames the input and reports "this" followed by connected.
  // Renaming an unrelated server leaves the input's name as it was.
  server->setName("Easel");
  EXPECT_EQ(delegate_.take(), (Events{"updated Easel this", "connected"}));
  EXPECT_EQ(input.serverSyphonName(), "Easel");
  other->setName("Moved");
  EXPECT_EQ(delegate_.take(), (Events{"updated Moved other", "connected"}));
  EXPECT_EQ(input.serverSyphonName(), "Easel");
  input.setDelegate(nullptr);
}

TEST_F(SyphonInputTest, NoServerAtFirstThenAnyAnnounceTriesAgain) {
  TextureSourceSyphonInput input("SYPHON:///Painter;Canvas", nullptr, sharing_);
  input.setDelegate(&delegate_);
  EXPECT_FALSE(input.isReadyToDraw());
  auto unrelated = sharing_->publishAs("Other", "Elsewhere", "uuid-o");
  // Any announcement makes the input try again. This one matches nothing, so the status that
  // follows is "not connected".
  EXPECT_EQ(delegate_.take(), (Events{"announced Elsewhere other", "not connected"}));
  auto wanted = sharing_->publishAs("Painter", "Canvas", "uuid-a");
  EXPECT_EQ(delegate_.take(), (Events{"announced Canvas this", "connected"}));
  EXPECT_TRUE(input.isReadyToDraw());
  input.setDelegate(nullptr);
}

TEST_F(SyphonInputTest, AServerFoundWithoutAClientTakesItsNamesAndSaysNotConnected) {
  auto server = sharing_->publishAs("Painter", "Canvas", "uuid-a");
  // With receivers refused, the input still finds the server and takes its names, but without a
  // client it is not ready to draw.
  sharing_->setReceiversAllowed(false);
  TextureSourceSyphonInput input("SYPHON:///none;none", nullptr, sharing_);
  EXPECT_FALSE(input.isReadyToDraw());
  EXPECT_EQ(input.serverAppName(), "Painter");
  EXPECT_EQ(input.serverSyphonName(), "Canvas");
  input.setDelegate(&delegate_);
  input.updateDelegate();
  EXPECT_EQ(delegate_.take(), (Events{"info Painter/Canvas/uuid-a not connected"}));
  input.setDelegate(nullptr);
}

TEST_F(SyphonInputTest, TheHandlersServerListComesFromTheSameDirectory) {
  auto a = sharing_->publishAs("Painter", "Canvas", "uuid-a");
  // A server published without an application name is listed under this process's "Tolvane". The
  // adapter lists servers in the order they were published.
  auto b = sharing_->publish("Master", "uuid-m");
  SyphonDirectoryAdapter directory(sharing_);
  const auto servers = directory.servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].appName, "Painter");
  EXPECT_EQ(servers[0].name, "Canvas");
  EXPECT_EQ(servers[0].uuid, "uuid-a");
  EXPECT_EQ(servers[1].appName, "Tolvane");
  EXPECT_EQ(servers[1].uuid, "uuid-m");
}

}  // namespace
}  // namespace tolvane
