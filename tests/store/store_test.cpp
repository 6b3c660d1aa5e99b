// The profile store against a real data folder whose path holds Chinese characters and a space.
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <functional>
#include <thread>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "log/app_logger.h"
#include "store_helpers.h"

namespace orvane {
namespace {

using test::crlf;
using test::DataFolderTest;
using test::file_bytes;
using test::write_bytes;

// A profile as the store writes it: every odd corner the file format has to carry unchanged.
const std::string ROUND_TRIP = crlf(R"({
  "settings": {
    "mixed_port": 2080,
    "api_port": 9090,
    "theme": "dark",
    "sys_proxy": true,
    "tun_mode": false,
    "latency_url": "https://www.gstatic.com/generate_204",
    "auto_connect": false,
    "log_keep_days": 7,
    "rule_mode": "lan",
    "rules": {
      "ads": false,
      "cn_direct": true
    },
    "future_setting": [
      "保留"
    ]
  },
  "subscriptions": [
    {
      "id": "a1b2c3d4e5f6",
      "name": "机场 ✈️ 订阅",
      "url": "https://example.com/sub?token=abc",
      "ua": "",
      "nodes": [
        {
          "type": "vmess",
          "name": "🇭🇰 香港 01 | 倍率 0.5",
          "server": "hk.example.com",
          "port": 443,
          "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
          "id": "0123456789ab",
          "source_sub": "a1b2c3d4e5f6",
          "latency": 123,
          "x-ratio": 0.5,
          "big": 9007199254740993,
          "quote\"key": "back\\slash \"quoted\"",
          "multi": "line1\nline2\ttab \u0001",
          "tls": {
            "enabled": true,
            "server_name": "例子.中国"
          },
          "empty_list": [],
          "empty_obj": {}
        }
      ],
      "updated_at": "2024-05-01 12:30",
      "info": [
        "剩余：10.0 GB"
      ],
      "_raw": "vmess://…",
      "_meta": {
        "subscription-userinfo": "upload=1; download=2"
      }
    }
  ],
  "proxies": [
    {
      "type": "wireguard",
      "name": "😀 WG",
      "server": "10.0.0.1",
      "port": "51820",
      "private_key": "abc=",
      "peers": [
        {
          "allowed_ips": [
            "0.0.0.0/0",
            "::/0"
          ]
        }
      ],
      "latency": null,
      "id": "fedcba987654"
    }
  ],
  "selected": "0123456789ab",
  "x_future": {
    "说明": "未知的键原样保留",
    "n": -1.25e-07
  }
}
)");

// Loads and saves without a change, so any key the store reorders, drops, fills in or reformats
// shows as a difference. This needs a ROUND_TRIP that already holds every default setting in the
// store's order, with valid values; otherwise loading would rightly alter it.
TEST_F(DataFolderTest, RoundTripKeepsTheFileByteForByte) {
  put_profile(ROUND_TRIP);
  Store store(profile_q());
  ASSERT_TRUE(store.save().ok());
  const std::string saved = file_bytes(profile());
  EXPECT_EQ(saved, ROUND_TRIP);
  // The format itself: no byte-order mark, every line end CR LF, non-ASCII text as itself.
  EXPECT_NE(saved.rfind("{\r\n", 0), std::string::npos);
  for (size_t i = saved.find('\n'); i != std::string::npos; i = saved.find('\n', i + 1))
    ASSERT_EQ(saved[i - 1], '\r') << "bare LF at byte " << i;
  EXPECT_NE(saved.find("机场 ✈️ 订阅"), std::string::npos);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would give 9007199254740992.
  EXPECT_EQ(store.find_node("0123456789ab")->at("big").get<uint64_t>(), 9007199254740993ULL);
}

// What loading makes of the file's keys, checked on the file the next save writes.
TEST_F(DataFolderTest, LoadMergesSettingsAndKeepsKeyOrder) {
  struct Case {
    const char* what;
    std::string file;
    // Compared as text, so the order of the settings counts as well as their values.
    std::string expect_settings;  // the settings object after load, compact
    std::vector<std::string> expect_keys;
  };
  // Written out by hand instead of taken from default_profile(), so a changed default is noticed
  // here.
  const std::string defaults =
      R"({"mixed_port":2080,"api_port":9090,"theme":"light","sys_proxy":true,"tun_mode":false,)"
      R"("latency_url":"https://www.gstatic.com/generate_204","auto_connect":false,"log_keep_days":7})";
  const std::vector<std::string> four = {"settings", "subscriptions", "proxies", "selected"};
  // Loading starts from the defaults and lays the file's values over them. In the first case two
  // given settings become eight: mixed_port 3000 and theme "dark" sit at their default positions
  // among six default values. A setting without a default goes to the end.
  const std::vector<Case> cases = {
      {"missing setting gets its default", R"({"settings":{"mixed_port":3000,"theme":"dark"}})",
       R"({"mixed_port":3000,"api_port":9090,"theme":"dark","sys_proxy":true,"tun_mode":false,)"
       R"("latency_url":"https://www.gstatic.com/generate_204","auto_connect":false,"log_keep_days":7})",
       four},
      {"extra settings stay, after the defaults", R"({"settings":{"rules":{"ads":false},"log_keep_days":0}})",
       R"({"mixed_port":2080,"api_port":9090,"theme":"light","sys_proxy":true,"tun_mode":false,)"
       R"("latency_url":"https://www.gstatic.com/generate_204","auto_connect":false,"log_keep_days":0,)"
       R"("rules":{"ads":false}})",
       four},
      {"settings that are not an object are ignored", R"({"settings":[1,2]})", defaults, four},
      {"unknown top-level keys follow the four, in file order",
       R"({"zeta":1,"selected":"x","alpha":{"k":"值"}})",
       defaults,
       {"settings", "subscriptions", "proxies", "selected", "zeta", "alpha"}},
      {"file written by an older version (LF, no final line end)", "{\n  \"proxies\": [],\n  \"settings\": {}\n}",
       defaults, four},
  };
  // The cases reuse one path; put_profile replaces what the previous case saved before the next
  // Store reads it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_profile(c.file);
    Store store(profile_q());
    EXPECT_EQ(store.settings().dump(), c.expect_settings);
    ASSERT_TRUE(store.save().ok());
    const Json saved = Json::parse(file_bytes(profile()));
    std::vector<std::string> keys;
    // Collects the top-level keys in the order of the saved file, which is what expect_keys
    // describes.
    for (const auto& [key, value] : saved.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.expect_keys);
    EXPECT_EQ(saved["settings"].dump(), c.expect_settings);
  }
}

// Constructing a Store is enough to create the folder and the file; save() is not called here.
TEST_F(DataFolderTest, MissingProfileIsCreatedWithDefaults) {
  Store store;  // the real config_path() under APPDATA
  EXPECT_EQ(store.path(), profile_q());
  ASSERT_TRUE(std::filesystem::exists(profile()));
  EXPECT_EQ(Json::parse(file_bytes(profile())), default_profile());
  // Nothing was damaged, so a first start must not leave a backup behind.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "profiles.json.bak"));
}

// Recovery is complete once the constructor returns: the old bytes are in the backup unchanged,
// and both memory and disk hold the defaults. Damage is more than a syntax error here: a valid
// list at the top level and extreme nesting are treated the same way.
TEST_F(DataFolderTest, DamagedProfileIsMovedAsideAndReplacedByDefaults) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"plain text", "这不是配置文件\r\n"},
      {"a JSON list", R"([{"settings":{}}])"},
      {"truncated JSON", R"({"settings":{"mixed_port":2080},"proxies":[{"type":"vme)"},
      {"invalid UTF-8", "{\"selected\":\"\xff\xfe\"}"},
      {"empty file", ""},
      // Well-formed, but walking it (the next save) would overflow the stack.
      {"nested 300 000 levels deep", "{\"proxies\":" + std::string(300000, '[') + std::string(300000, ']') + "}"},
      {"nested objects 300 000 levels deep",
       [] {
         std::string deep;
         for (int i = 0; i < 300000; ++i) deep += "{\"a\":";
         return deep + "1" + std::string(300000, '}');
       }()},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    put_profile(bytes);
    Store store(profile_q());
    // The default profile is used whole; nothing is salvaged from the readable part of truncated
    // JSON.
    EXPECT_EQ(store.data(), default_profile());
    EXPECT_EQ(file_bytes(data_dir() / "profiles.json.bak"), bytes);  // a second damage replaces the backup
    EXPECT_EQ(Json::parse(file_bytes(profile())), default_profile());
  }
}

// Nodes of one identity: type, server without regard to case, port as text, the first secret, name.
TEST_F(DataFolderTest, DuplicateNodesAreDroppedPerListAndSaved) {
  // Type and password are the same for all nodes, and the port is a Json value so that it can be
  // given as a number or as text.
  auto node = [](const char* id, const char* server, Json port, const char* name) {
    return Json{{"type", "trojan"}, {"server", server}, {"port", port}, {"password", "pw"}, {"name", name}, {"id", id}};
  };
  Json file = default_profile();
  // "p2" equals "p1" once the server is lower-cased and the port is taken as text, and the first
  // one stays. "p3" differs by name and "p4" by port, so both are kept.
  file["proxies"] = Json::array({node("p1", "Example.COM", 443, "香港"), node("p2", "example.com", "443", "香港"),
                                 node("p3", "example.com", 443, "香港 2"), node("p4", "example.com", 8443, "香港")});
  // "a2" repeats "a1" within one list and goes. "b1" has the same identity as "a1" and "p1" but
  // stays, because lists are not compared with one another.
  file["subscriptions"] = Json::array(
      {Json{{"id", "s1"},
            {"nodes", Json::array({node("a1", "example.com", 443, "香港"), node("a2", "EXAMPLE.com", 443, "香港")})}},
       Json{{"id", "s2"}, {"nodes", Json::array({node("b1", "example.com", 443, "香港")})}}});
  put_profile(file.dump());

  Store store(profile_q());
  auto ids = [&](const Json& list) {
    std::vector<std::string> out;
    for (const Json& n : list) out.push_back(n["id"]);
    return out;
  };
  EXPECT_EQ(ids(store.data()["proxies"]), (std::vector<std::string>{"p1", "p3", "p4"}));
  EXPECT_EQ(ids(store.data()["subscriptions"][0]["nodes"]), (std::vector<std::string>{"a1"}));
  EXPECT_EQ(ids(store.data()["subscriptions"][1]["nodes"]), (std::vector<std::string>{"b1"}));
  // save() was not called, so the constructor wrote the shortened lists itself.
  EXPECT_EQ(Json::parse(file_bytes(profile())), store.data());  // saved at once

  // Nothing to drop: the file is left exactly as it was (not rewritten).
  const std::string before = "{\"proxies\":[{\"type\":\"trojan\",\"id\":\"x\"}]}";
  // This text has no settings and no line ends, so a rewrite would add the defaults and change the
  // format. Equal bytes therefore prove that nothing was written, even though defaults were filled
  // in.
  put_profile(before);
  Store clean(profile_q());
  EXPECT_EQ(file_bytes(profile()), before);
}

TEST(NodeKey, IdentityOfANode) {
  const Json base = {{"type", "vless"}, {"server", "Hk.Example.com"}, {"port", 443}, {"uuid", "u-1"}, {"name", "香港"}};
  // Changes one field in a copy of the base node; a null value removes the key instead of storing
  // null.
  auto with = [&](const char* key, Json value) {
    Json n = base;
    if (value.is_null())
      n.erase(key);
    else
      n[key] = std::move(value);
    return n;
  };
  // The password row has the uuid as well, and the uuid is the secret that is used, so the
  // password changes nothing. Removing the uuid leaves no secret at all, which gives another
  // identity.
  const std::vector<std::tuple<const char*, Json, bool>> cases = {
      // what, other node, same identity
      {"server case", with("server", "hk.example.COM"), true},
      {"port as text", with("port", "443"), true},
      {"only the first secret counts", with("password", "different"), true},
      {"other fields do not count", with("latency", 12), true},
      {"other name", with("name", "香港 2"), false},
      {"other port", with("port", 8443), false},
      {"other type", with("type", "vmess"), false},
      {"other uuid", with("uuid", "u-2"), false},
      {"no uuid and no other secret", with("uuid", nullptr), false},
  };
  // Only equality of two keys is checked, so the form of the key itself can change freely.
  for (const auto& [what, other, same] : cases) EXPECT_EQ(_node_key(base) == _node_key(other), same) << what;
  // An empty uuid counts the same as a missing one.
  EXPECT_EQ(_node_key(with("uuid", "")),
            _node_key(Json{{"type", "vless"}, {"server", "hk.example.com"}, {"port", "443"}, {"name", "香港"}}));
}

// Starts from a profile with the awkward shapes the node methods must cope with: an id used in two
// subscriptions, a subscription without a node list and a list entry that is no object. In profile
// order that makes six entries: "h1", "h2", "a1", "dup", "dup" and the text.
class NodesTest : public DataFolderTest {
 protected:
  // The base class has to run first: it points APPDATA at the temporary folder, so nothing that
  // asks for app_dir() can reach the user's own data.
  void SetUp() override {
    DataFolderTest::SetUp();
    Json file = default_profile();
    // The names differ on purpose. These nodes have no server or secret, so two with the same name
    // in one list would count as duplicates and be dropped on loading.
    file["proxies"] = Json::array({Json{{"id", "h1"}, {"name", "手动 1"}}, Json{{"id", "h2"}, {"name", "手动 2"}}});
    file["subscriptions"] = Json::array(
        {Json{{"id", "s1"}, {"nodes", Json::array({Json{{"id", "a1"}}, Json{{"id", "dup"}, {"name", "first"}}})}},
         Json{{"id", "s2"}, {"name", "no nodes yet"}},
         Json{{"id", "s3"}, {"nodes", Json::array({Json{{"id", "dup"}, {"name", "second"}}, "not a node"})}}});
    file["selected"] = "a1";
    put_profile(file.dump());
    // Created only after the file is written, because the constructor reads it; that is why the
    // member is a pointer.
    store = std::make_unique<Store>(profile_q());
  }
  std::vector<std::string> all_ids() {
    std::vector<std::string> out;
    // value() throws on anything but an object, so the text entry is shown as "?" instead.
    for (Json* n : store->all_nodes()) out.push_back(n->is_object() ? n->value("id", "") : "?");
    return out;
  }
  std::unique_ptr<Store> store;
};

TEST_F(NodesTest, AllNodesAreTheRecordsThemselvesInProfileOrder) {
  // Hand-added nodes come first, then each subscription's in order. The subscription without a
  // list adds nothing, and the entry that is no object is still returned.
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"h1", "h2", "a1", "dup", "dup", "?"}));
  (*store->all_nodes()[2])["latency"] = 88;
  // Entry 2 is "a1", the first node of the first subscription. The write reached the profile, so
  // the pointers lead to the records and not to copies.
  EXPECT_EQ(store->data()["subscriptions"][0]["nodes"][0]["latency"], 88);
}

// The test edits data() directly, without telling the store. find_node must therefore notice for
// itself when anything it remembers about positions no longer fits.
TEST_F(NodesTest, FindNodeFollowsEveryKindOfChange) {
  EXPECT_EQ(store->find_node("dup")->at("name"), "first");  // the first in all_nodes order
  EXPECT_EQ(store->find_node("missing"), nullptr);
  EXPECT_EQ(store->find_node(""), nullptr);

  Json& proxies = store->data()["proxies"];
  proxies.push_back(Json{{"id", "new"}});  // appended: the lists change size
  // Compares addresses, not contents: the result must be the record inside the profile. "new"
  // stands behind "h1" and "h2", at index 2.
  EXPECT_EQ(store->find_node("new"), &store->data()["proxies"][2]);
  proxies.erase(proxies.begin());  // removed in front: every later position moves
  EXPECT_EQ(store->find_node("h1"), nullptr);
  EXPECT_EQ(store->find_node("h2"), &store->data()["proxies"][0]);
  proxies[0] = Json{{"id", "swapped"}};  // replaced in place: same sizes, other id
  // The number of nodes is the same as before, so comparing list sizes alone would still return
  // the replaced record.
  EXPECT_EQ(store->find_node("h2"), nullptr);
  EXPECT_EQ(store->find_node("swapped"), &store->data()["proxies"][0]);
  store->data()["subscriptions"].erase(0);  // the first "dup" goes with its subscription
  // With the first subscription gone, the search has to go on to the next record with this id
  // instead of reporting none.
  EXPECT_EQ(store->find_node("dup")->at("name"), "second");
  store->data()["proxies"] = "garbage";  // wrong shapes are skipped, never thrown on
  EXPECT_EQ(store->find_node("new"), nullptr);
  // What remains comes from the last subscription: its "dup" node and the entry that is no object.
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"dup", "?"}));
}

TEST_F(NodesTest, DeleteNode) {
  const std::string before = file_bytes(profile());
  EXPECT_FALSE(store->delete_node(""));
  EXPECT_FALSE(store->delete_node("missing"));
  // The bytes alone would also match after a rewrite with equal content;
  // ChangedIsEmittedOncePerChange checks that a failed delete announces nothing.
  EXPECT_EQ(file_bytes(profile()), before);  // nothing removed, nothing saved

  EXPECT_TRUE(store->delete_node("dup"));  // from every list
  // One call removed both nodes with this id, from the first and the last subscription.
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"h1", "h2", "a1", "?"}));
  EXPECT_TRUE(store->delete_node("a1"));  // the selected node: the selection falls back to automatic
  // Null is the stored form of the automatic choice. Leaving the old id would point the selection
  // at a node that is gone.
  EXPECT_TRUE(store->data()["selected"].is_null());
  // delete_node saves on its own; no save() was needed for the file to match.
  EXPECT_EQ(Json::parse(file_bytes(profile())), store->data());
  EXPECT_EQ(store->find_node("a1"), nullptr);
}

TEST_F(NodesTest, SnapshotIsAnIndependentCopy) {
  // Taken before the edits below, so each value checked in it must still be the old one.
  ProfileSnapshot snap = store->snapshot();
  store->data()["proxies"][0]["name"] = "changed";
  store->settings()["mixed_port"] = 1;
  // All six entries of all_nodes() are copied, including the repeated id and the entry that is no
  // object.
  EXPECT_EQ(snap.nodes.size(), 6u);
  EXPECT_EQ(snap.nodes[0]["name"], "手动 1");
  EXPECT_EQ(snap.settings["mixed_port"], 2080);
  EXPECT_EQ(snap.selected, "a1");
  // settings() gives the record inside the profile, so the write above changed the profile while
  // the snapshot kept 2080.
  EXPECT_EQ(&store->settings(), &store->data()["settings"]);

  // One node, without copying the rest.
  std::optional<Json> one = store->node_copy("h2");
  ASSERT_TRUE(one.has_value());
  (*one)["name"] = "copy only";
  EXPECT_EQ(store->find_node("h2")->at("name"), "手动 2");
  // An unknown id gives an empty optional, where find_node gives a null pointer.
  EXPECT_FALSE(store->node_copy("missing").has_value());
}

// A worker hands its change to the owner thread and does not wait for it.
TEST_F(NodesTest, PostRunsTheChangeOnTheOwnerThread) {
  // QCoreApplication keeps references to argc and argv, so both are declared before it and outlive
  // it.
  int argc = 1;
  char name[] = "store_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  // The buffer is shared by the whole process; emptied here, it will hold only this test's errors
  // when they are counted below.
  app_logger::_clear_buffer();
  QThread* owner = QThread::currentThread();
  QThread* ran_on = nullptr;
  std::thread worker([&] {
    store->post([&](Store& s) {
      ran_on = QThread::currentThread();
      s.settings()["mixed_port"] = 2081;
      (void)s.save();
    });
    // Exceptions must not pass through Qt's event loop, so the store has to catch this one around
    // the posted change and log it.
    store->post([](Store&) { throw std::runtime_error("boom"); });
    store->post([](Store& s) { s.settings()["api_port"] = 9091; });
  });
  // After the join all three changes are queued, and the worker can no longer touch anything the
  // checks below read.
  worker.join();
  EXPECT_EQ(ran_on, nullptr);  // nothing ran yet: the owner's event loop has not turned
  // A timer of zero length fires once the waiting events are handled, so the loop runs the three
  // changes in order and then ends.
  QTimer::singleShot(0, &app, &QCoreApplication::quit);
  QCoreApplication::exec();
  EXPECT_EQ(ran_on, owner);
  // The first change saved the file itself. The third did not, so its value is looked up in memory
  // instead.
  EXPECT_EQ(Json::parse(file_bytes(profile()))["settings"]["mixed_port"], 2081);
  EXPECT_EQ(store->settings()["api_port"], 9091);  // a failing change does not stop the next
  const auto errors = app_logger::recent_buffer(QStringList{QStringLiteral("ERROR")});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].message.contains(QStringLiteral("boom")));
}

// Values of the wrong kind for a known key are replaced by the default when the profile is read,
// each with a warning in the log; everything else is kept.
TEST_F(DataFolderTest, LoadRepairsValuesOfTheWrongKind) {
  struct Case {
    const char* what;
    std::string file;
    std::string key;  // "settings.<name>" or a top-level key
    Json expect;
    const char* warned;  // the key named by the warning; null: no repair
  };
  // Valid ports run from 1 to 65535, so 0 and 70000 fall back to the default while 1 and 65535
  // stay. The very large and negative numbers check that the range is tested on the full value:
  // 18446744073709551616 is 2^64 and fits no 64-bit integer. Text such as "2081" is replaced, not
  // converted.
  const std::vector<Case> cases = {
      {"port above 65535", R"({"settings":{"mixed_port":70000}})", "settings.mixed_port", 2080, "mixed_port"},
      {"negative port", R"({"settings":{"mixed_port":-1}})", "settings.mixed_port", 2080, "mixed_port"},
      {"port INT64_MAX", R"({"settings":{"api_port":9223372036854775807}})", "settings.api_port", 9090, "api_port"},
      {"port beyond 64 bits", R"({"settings":{"api_port":18446744073709551616}})", "settings.api_port", 9090,
       "api_port"},
      {"port 0", R"({"settings":{"api_port":0}})", "settings.api_port", 9090, "api_port"},
      {"port as text", R"({"settings":{"mixed_port":"2081"}})", "settings.mixed_port", 2080, "mixed_port"},
      {"port with a fraction", R"({"settings":{"mixed_port":2081.5}})", "settings.mixed_port", 2080, "mixed_port"},
      {"lowest port", R"({"settings":{"mixed_port":1}})", "settings.mixed_port", 1, nullptr},
      {"highest port", R"({"settings":{"api_port":65535}})", "settings.api_port", 65535, nullptr},
      {"switch as text", R"({"settings":{"tun_mode":"yes"}})", "settings.tun_mode", false, "tun_mode"},
      {"theme as a number", R"({"settings":{"theme":1}})", "settings.theme", "light", "theme"},
      {"days as text", R"({"settings":{"log_keep_days":"7"}})", "settings.log_keep_days", 7, "log_keep_days"},
      {"rules as a list", R"({"settings":{"rules":[]}})", "settings.rules", Json::object(), "rules"},
      {"a setting the table does not know", R"({"settings":{"future":[1]}})", "settings.future", Json{1}, nullptr},
      {"settings as a list", R"({"settings":[1]})", "settings.mixed_port", 2080, "settings"},
      {"proxies as an object", R"({"proxies":{"id":"x"}})", "proxies", Json::array(), "proxies"},
      {"subscriptions as text", R"({"subscriptions":"x"})", "subscriptions", Json::array(), "subscriptions"},
      {"selected as a number", R"({"selected":5})", "selected", nullptr, "selected"},
      {"selected as a list", R"({"selected":["a"]})", "selected", nullptr, "selected"},
      {"selected as text", R"({"selected":"abc"})", "selected", "abc", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_logger::_clear_buffer();
    put_profile(c.file);
    Store store(profile_q());
    // The prefix "settings." has nine characters, so "settings.mixed_port" becomes "mixed_port"
    // looked up in settings(); other names are looked up at the top level.
    const bool in_settings = c.key.rfind("settings.", 0) == 0;
    const Json& where = in_settings ? store.settings() : store.data();
    const std::string name = in_settings ? c.key.substr(9) : c.key;
    // The key must be present even when its repaired value is null, as for "selected"; this also
    // keeps at() from throwing.
    ASSERT_TRUE(where.contains(name));
    EXPECT_EQ(where.at(name), c.expect);
    const auto warnings = app_logger::recent_buffer(QStringList{QStringLiteral("WARN")});
    // Exactly one warning per bad value. Settings given as a list count as one, although every
    // single setting then comes from the defaults.
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      // The blank behind %1 is part of the expected text, so a longer key that merely begins with
      // this name does not match.
      EXPECT_TRUE(warnings[0].message.contains(QStringLiteral("配置项 %1 ").arg(QLatin1String(c.warned))))
          << warnings[0].message.toStdString();
    }
  }
}

#ifndef Q_OS_WIN
// A profile that is there but cannot be read still holds the user's data: it is left as it is, and
// the session never saves over it, however often it is asked to. The user is told once.
TEST_F(DataFolderTest, UnreadableProfileIsLeftAloneAndNeverSavedOver) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& profile)> make;
  };
  // Opening /proc/self/mem works, but reading it from the start fails because address zero is not
  // mapped, which gives a true read error. The folder holds another one, so it cannot simply be
  // removed or replaced as an empty one could.
  std::vector<Case> cases = {
      {"a read error", [](const auto& p) { std::filesystem::create_symlink("/proc/self/mem", p); }},
      {"a folder in its place", [](const auto& p) { std::filesystem::create_directories(p / "inner"); }},
      // Its target may be on a drive that is not mounted right now.
      {"a link that leads nowhere",
       [](const auto& p) { std::filesystem::create_symlink(p.parent_path() / "elsewhere" / "profiles.json", p); }},
  };
  if (::geteuid() != 0)  // root reads whatever the mode says
    cases.push_back({"no permission", [](const auto& p) {
                       write_bytes(p, R"({"selected":"mine"})");
                       std::filesystem::permissions(p, std::filesystem::perms::none);
                     }});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous obstacle. remove_all deletes a link itself and does not follow it, so
    // /proc/self/mem is not touched.
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    c.make(profile());
    // symlink_status looks at the link and not at its target, so a link replaced by a regular file
    // would be noticed.
    const auto before = std::filesystem::symlink_status(profile()).type();
    app_logger::_clear_buffer();

    Store store(profile_q());
    ASSERT_TRUE(store.load_error().has_value());
    EXPECT_NE(store.load_error()->find(test::path_utf8(profile())), std::string::npos) << *store.load_error();
    // The session still gets a usable default profile in memory; only writing it to disk is
    // refused.
    EXPECT_EQ(store.data(), default_profile());

    store.data()["proxies"].push_back(Json{{"id", "n1"}});
    const Status saved = store.save();
    EXPECT_FALSE(saved.ok());
    // save() gives the reason found while loading, so the user reads why the file was left alone.
    EXPECT_EQ(saved.error(), *store.load_error());
    // The return value tells that the node was removed from memory, even though the save behind it
    // was refused.
    EXPECT_TRUE(store.delete_node("n1"));
    (void)store.save();

    EXPECT_EQ(std::filesystem::symlink_status(profile()).type(), before);
    // Neither a backup nor a temporary file may appear. Checking the link status means that even a
    // dangling link under these names would be found.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data_dir() / "profiles.json.bak")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data_dir() / "profiles.json.tmp")));
    // Only the case without permissions has a regular file here; read access is given back so that
    // its content can be compared.
    if (before == std::filesystem::file_type::regular) {
      std::filesystem::permissions(profile(), std::filesystem::perms::owner_read);
      EXPECT_EQ(file_bytes(profile()), R"({"selected":"mine"})");
    }
    const auto errors = app_logger::recent_buffer(QStringList{QStringLiteral("ERROR")});
    // Loading failed once and three saves were refused, two direct and one inside delete_node, yet
    // the log holds a single error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message.toStdString(), *store.load_error());
  }
}

// Nobody else on the machine may read the profile: its folder is 0700 and its files 0600 from the
// moment they exist, whatever the umask, and a data folder of an older version is narrowed.
TEST_F(DataFolderTest, ProfileFilesArePrivateFromTheStart) {
  namespace fs = std::filesystem;
  // With a umask of 0 nothing is masked out, so a file created with the usual open mode would show
  // it. The umask belongs to the whole process and is put back at the end.
  const mode_t old_umask = ::umask(0);
  const fs::perms dir_mode = fs::perms::owner_all;
  const fs::perms file_mode = fs::perms::owner_read | fs::perms::owner_write;

  {  // a fresh start
    Store store;
    EXPECT_EQ(fs::status(data_dir()).permissions(), dir_mode);
    EXPECT_EQ(fs::status(profile()).permissions(), file_mode);
  }
  {  // a damaged profile, written by someone else with the usual mode
    // The backup is this very content moved aside, so the mode of 0644 must not travel with it: it
    // holds the same private data as the profile.
    write_bytes(profile(), "damaged");
    fs::permissions(profile(), fs::perms(0644));
    Store store;
    EXPECT_EQ(fs::status(profile()).permissions(), file_mode);
    EXPECT_EQ(fs::status(data_dir() / "profiles.json.bak").permissions(), file_mode);
  }
  {  // what an older version left: open folder, readable profile and temporary file
    fs::permissions(data_dir(), fs::perms(0755));
    fs::permissions(profile(), fs::perms(0644));
    // Opening an existing file keeps its mode. Without narrowing, the rename at the end of a save
    // would turn this 0666 file into the profile.
    write_bytes(data_dir() / "profiles.json.tmp", "old");
    fs::permissions(data_dir() / "profiles.json.tmp", fs::perms(0666));
    Store store;
    // The profile is healthy here, so loading gives no reason to rewrite it; the explicit save
    // takes it through the leftover temporary file.
    ASSERT_TRUE(store.save().ok());
    EXPECT_EQ(fs::status(data_dir()).permissions(), dir_mode);
    EXPECT_EQ(fs::status(profile()).permissions(), file_mode);
  }
  ::umask(old_umask);
}
#endif

TEST_F(NodesTest, ChangedIsEmittedOncePerChange) {
  int argc = 1;
  char name[] = "store_tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  int changes = 0;
  // Connected after SetUp has built the store, so signals sent during construction are not
  // counted.
  QObject::connect(store.get(), &Store::changed, [&] { ++changes; });
  // Resets the counter before each action, so every expectation below stands alone.
  auto count = [&](auto&& action) {
    changes = 0;
    action();
    return changes;
  };
  EXPECT_EQ(count([&] { (void)store->save(); }), 1);
  EXPECT_EQ(count([&] { EXPECT_TRUE(store->delete_node("h1")); }), 1);
  EXPECT_EQ(count([&] { EXPECT_FALSE(store->delete_node("missing")); }), 0);
  EXPECT_EQ(count([&] { store->data()["selected"] = "h2"; }), 0);  // not announced before the save
  // Reading the file again counts as a change, since it replaces whatever is in memory, including
  // the unsaved selection above.
  EXPECT_EQ(count([&] { store->load(); }), 1);
  EXPECT_EQ(count([&] {
              // Two saves inside one posted change must still give one signal: listeners hear of
              // it when the whole change has run, not at a point halfway through.
              store->post([](Store& s) {
                s.settings()["mixed_port"] = 3000;
                (void)s.save();
                (void)s.save();
              });
              QTimer::singleShot(0, &app, &QCoreApplication::quit);
              QCoreApplication::exec();
            }),
            1);  // a posted change is announced once, after it ran
}

// A save that cannot write reports the error and leaves the previous file as it was.
TEST_F(DataFolderTest, FailedSaveKeepsThePreviousFile) {
  struct Case {
    const char* what;
    // Puts something at the path of the temporary file, the first thing a save writes, so the
    // failure comes before the profile is replaced.
    std::function<void(const std::filesystem::path& tmp_file)> break_it;
  };
  // /dev/full can be opened but refuses every write with "no space left", so the second case fails
  // later than the first, at writing instead of opening.
  const std::vector<Case> cases = {
      {"a folder in the way of the temporary file",
       [](const std::filesystem::path& t) { std::filesystem::create_directories(t / "inner"); }},
#ifdef Q_OS_LINUX
      {"a full disk", [](const std::filesystem::path& t) { std::filesystem::create_symlink("/dev/full", t); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_profile(ROUND_TRIP);
    Store store(profile_q());
    const auto tmp_file = data_dir() / "profiles.json.tmp";
    // A failed save removes what it can of its temporary file, so the obstacle is put back each time.
    auto arm = [&] {
      // The link status is used so that the link to /dev/full counts as present itself, whatever
      // it points to.
      if (!std::filesystem::exists(std::filesystem::symlink_status(tmp_file))) c.break_it(tmp_file);
    };
    // Makes memory differ from the file. The change must survive the failed saves, since the
    // successful one at the end is compared with it.
    store.data()["proxies"].push_back(Json{{"id", "lost"}});

    // The second attempt shows that a failure leaves nothing behind that changes the next save:
    // same error, same untouched file.
    for (int attempt = 0; attempt < 2; ++attempt) {
      arm();
      const Status saved = store.save();
      EXPECT_FALSE(saved.ok());
      EXPECT_NE(saved.error().find("profiles.json.tmp"), std::string::npos) << saved.error();
      std::string error;
      arm();
      // try_save reports through a bool and an out parameter, and has to give the same message as
      // save().
      EXPECT_FALSE(store.try_save(&error));
      EXPECT_EQ(error, saved.error());
      EXPECT_EQ(file_bytes(profile()), ROUND_TRIP);
    }

    std::filesystem::remove_all(tmp_file);
    ASSERT_TRUE(store.save().ok());  // the way clear again, the next save goes through
    EXPECT_EQ(Json::parse(file_bytes(profile())), store.data());
    EXPECT_FALSE(std::filesystem::exists(tmp_file));
  }
}

// Asking for the folder is what triggers the copy: app_dir() or config_path() fills in what is
// missing from the former folder beside it, and each file is decided on its own.
TEST_F(DataFolderTest, FormerFolderIsCopiedOnceFileByFile) {
  const auto old_dir = tmp.path() / "KyvernProxy";
  std::filesystem::create_directories(old_dir / "logs");
  write_bytes(old_dir / "profiles.json", R"({"selected":"旧"})");
  write_bytes(old_dir / "run-config.json", "{}");
  write_bytes(old_dir / "logs" / "ov-2024-01-01.log", "old log\r\n");
  // A fixed moment in the past, so a copy stamped with the current time cannot pass for one that
  // kept it.
  const QDateTime stamp = QDateTime::fromString(QStringLiteral("2023-03-04T05:06:07"), Qt::ISODate);
  {
    QFile f(QString::fromStdString(test::path_utf8(old_dir / "profiles.json")));
    // Qt can set a file's time only while the file is open; the block closes it again before the
    // copy is made.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite | QIODevice::Append));
    ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
  }
  std::filesystem::create_directories(data_dir());
  write_bytes(data_dir() / "run-config.json", "new");  // present: never overwritten

  // The copy happens inside this call, before any Store exists.
  const QString dir = app_dir();
  EXPECT_EQ(dir, QDir::fromNativeSeparators(QString::fromStdString(test::path_utf8(data_dir()))));
  EXPECT_EQ(file_bytes(profile()), R"({"selected":"旧"})");
  EXPECT_EQ(QFileInfo(profile_q()).lastModified(), stamp);
  // The file already in the new folder is kept, although the profile beside it was copied in the
  // same call.
  EXPECT_EQ(file_bytes(data_dir() / "run-config.json"), "new");
  // Old logs are not brought over.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "logs"));
  Store store;
  EXPECT_EQ(store.data()["selected"], "旧");

  // The old folder is never touched; a file deleted from the new one comes back from it.
  std::filesystem::remove(profile());
  (void)config_path();
  EXPECT_EQ(file_bytes(profile()), R"({"selected":"旧"})");
  EXPECT_TRUE(std::filesystem::exists(old_dir / "profiles.json"));
  EXPECT_TRUE(std::filesystem::exists(old_dir / "logs" / "ov-2024-01-01.log"));
}

#ifndef Q_OS_WIN
// APPDATA comes first, then XDG_CONFIG_HOME, then .config under HOME. An empty APPDATA counts as
// unset, and a relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks.
TEST(DataFolder, LocationFollowsTheEnvironment) {
  test::TempDir tmp("where");
  const std::string base = tmp.str();
  struct Case {
    const char* appdata;
    const char* xdg;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"/app data", "/xdg", base + "/app data/OrvaneProxy"},
      {"", "/xdg", base + "/xdg/OrvaneProxy"},
      {nullptr, "/xdg", base + "/xdg/OrvaneProxy"},
      {nullptr, nullptr, base + "/home/.config/OrvaneProxy"},
      {nullptr, "relative", base + "/home/.config/OrvaneProxy"},
  };
  qputenv("HOME", QByteArray::fromStdString(base + "/home"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    // Null unsets the variable. A value starting with a slash is placed below the temporary
    // folder, so "/xdg" becomes base + "/xdg"; others, such as "" and "relative", are set as they
    // are.
    auto set = [&](const char* var, const char* value) {
      if (!value)
        qunsetenv(var);
      else
        qputenv(var, QByteArray::fromStdString(value[0] == '/' ? base + value : std::string(value)));
    };
    set("APPDATA", c.appdata);
    set("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(app_dir().toStdString(), c.expect);
    // app_dir() does more than work out the path: the folder has to exist when it returns.
    EXPECT_TRUE(std::filesystem::is_directory(test::utf8_path(c.expect)));
    EXPECT_EQ(config_path().toStdString(), c.expect + "/profiles.json");
  }
}
#endif

}  // namespace
}  // namespace orvane
