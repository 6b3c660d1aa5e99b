#include "ui/pages/rules_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "store/config_store.h"

namespace orvane {

namespace {

struct ModeItem {
  const char* text;
  const char* value;
};
const ModeItem MODES[] = {
    {"自动分流（按下方规则走）", "lan"},
    {"全局代理（所有流量走节点）", "proxy"},
    {"全局直连（不使用代理）", "direct"},
};

struct RuleItem {
  const char* key;
  const char* name;
  const char* description;
};
const RuleItem RULES[] = {
    {"ads", "广告拦截", "拦截已知广告/跟踪域名，直接屏蔽"},
    {"cn_direct", "国内直连", "中国大陆网站与 IP 直连，不绕代理"},
    {"streaming", "流媒体解锁", "Netflix / YouTube / Disney 等走代理"},
    {"lan", "局域网直连", "内网与局域网地址直连"},
    {"privacy", "隐私防护", "屏蔽广告与隐私追踪域名"},
};

QFrame* card(QWidget* parent, int spacing, QVBoxLayout** layout) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(QStringLiteral("Card"));
  auto* col = new QVBoxLayout(frame);
  col->setContentsMargins(20, 18, 20, 18);
  col->setSpacing(spacing);
  *layout = col;
  return frame;
}

// A rule group is on when `rules` holds a true value for it or lacks it.
bool rule_on(const Json& settings, const char* key) {
  const auto rules = settings.find("rules");
  if (rules == settings.end() || !rules->is_object()) return true;
  const auto it = rules->find(key);
  return it == rules->end() || (it->is_boolean() && it->get<bool>());
}

}  // namespace

RulesPage::RulesPage(Store& store, RewriteRunning rewrite_running, QWidget* parent)
    : TitledPage(store, QStringLiteral("分流规则"), parent), _rewrite_running(std::move(rewrite_running)) {
  body()->setSpacing(12);
  const Json& settings = store.settings();

  QVBoxLayout* mode_col = nullptr;
  QFrame* mode_card = card(this, 12, &mode_col);
  mode_col->addWidget(new QLabel(QStringLiteral("代理模式"), mode_card));
  _mode = new QComboBox(mode_card);
  for (const ModeItem& m : MODES) _mode->addItem(QString::fromUtf8(m.text), QString::fromUtf8(m.value));
  const auto stored = settings.find("rule_mode");
  if (stored != settings.end() && stored->is_string()) {
    const int at = _mode->findData(QString::fromStdString(stored->get<std::string>()));
    if (at >= 0) _mode->setCurrentIndex(at);
  }
  mode_col->addWidget(_mode);
  body()->addWidget(mode_card);

  QVBoxLayout* rules_col = nullptr;
  QFrame* rules_card = card(this, 8, &rules_col);
  auto* heading = new QLabel(QStringLiteral("规则集（勾选即生效，规则库已随软件内置，无需联网下载）"), rules_card);
  heading->setWordWrap(true);
  rules_col->addWidget(heading);
  for (const RuleItem& r : RULES) {
    auto* row = new QHBoxLayout;
    auto* box = new QCheckBox(QStringLiteral("  ") + QString::fromUtf8(r.name), rules_card);
    box->setChecked(rule_on(settings, r.key));
    auto* description = new QLabel(QString::fromUtf8(r.description), rules_card);
    description->setObjectName(QStringLiteral("Muted"));
    row->addWidget(box);
    row->addStretch();
    row->addWidget(description);
    rules_col->addLayout(row);
    _boxes.insert(QLatin1String(r.key), box);
  }
  auto* note =
      new QLabel(QStringLiteral("规则优先级：广告/隐私拦截 → 直连类 → 流媒体走代理 → 其余按模式。"), rules_card);
  note->setObjectName(QStringLiteral("Muted"));
  note->setWordWrap(true);
  rules_col->addWidget(note);
  body()->addWidget(rules_card);

  _save = new QPushButton(QStringLiteral("保存规则"), this);
  _save->setObjectName(QStringLiteral("Primary"));
  connect(_save, &QPushButton::clicked, this, &RulesPage::_save_rules);
  body()->addWidget(_save, 0, Qt::AlignLeft);
  body()->addStretch();
}

void RulesPage::_save_rules() {
  Json& settings = store().settings();
  settings["rule_mode"] = _mode->currentData().toString().toStdString();
  Json rules = Json::object();
  for (const RuleItem& r : RULES) rules[r.key] = _boxes.value(QLatin1String(r.key))->isChecked();
  settings["rules"] = std::move(rules);
  if (const Status saved = store().save(); !saved) {
    emit toast(QStringLiteral("保存失败：") + QString::fromStdString(saved.error()));
    return;
  }
  const bool running = _rewrite_running && _rewrite_running();
  emit toast(running ? QStringLiteral("规则已保存（下次连接生效）") : QStringLiteral("规则已保存"));
}

}  // namespace orvane
