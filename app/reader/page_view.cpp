#include "app/reader/page_view.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QUrl>
#include <QWebEnginePage>

namespace vorlek {
namespace {

// GetElementById and the assignment, as one fixed function of the page. Its
// arguments are the JSON array [id, html]: data, parsed by the script engine
// as a literal, never as code. Elements are searched under the body in
// document order and their ids compared without regard to case.
const char kSetContentScript[] = R"((function (args) {
  if (!document || !document.documentElement) return "Invalid HTML document";
  if (!document.body) return "Can't find <body> element";
  var wanted = args[0].toLowerCase();
  var all = document.body.getElementsByTagName("*");
  for (var i = 0; i < all.length; ++i) {
    if (all[i].id && all[i].id.toLowerCase() === wanted) { all[i].innerHTML = args[1]; return ""; }
  }
  return "";
}))";

}  // namespace

TPageView::TPageView(QWidget* parent) : QWebEngineView(parent) {
  popup_menu_.addAction("Copy", this, &TPageView::Copy1Click);
  setContextMenuPolicy(Qt::NoContextMenu);
  connect(this, &QWebEngineView::loadFinished, this, [this, alive = alive_](bool ok) {
    if (!*alive) return;
    loaded_ = ok;
    if (ok && pending_) ApplyContent();
  });
  // The page's own view is a child widget made by the engine; right-button
  // presses on any child of this view open the window's menu.
  qApp->installEventFilter(this);
}

TPageView::~TPageView() { *alive_ = false; }

void TPageView::LoadPageFile(const QString& file_name) {
  loaded_ = false;
  load(QUrl::fromLocalFile(file_name));
}

void TPageView::displayContent(const QString& html) {
  content_ = html;
  pending_ = true;
  if (loaded_) ApplyContent();
}

void TPageView::ApplyContent() {
  pending_ = false;
  const QJsonArray args{QStringLiteral("pageContent"), content_};
  const QString arguments = QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact));
  page()->runJavaScript(QString::fromLatin1(kSetContentScript) + "(" + arguments + ")",
                        [this, alive = alive_, shown = content_](const QVariant& result) {
    if (!*alive) return;
    const QString message = result.toString();
    if (message.isEmpty()) {
      shown_content_ = shown;
      emit contentShown();
    } else {
      emit contentFailed(message);
    }
  });
}

void TPageView::Copy1Click() {
  QApplication::clipboard()->setText(page()->selectedText());
}

bool TPageView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  const auto* mouse = static_cast<QMouseEvent*>(event);
  if (widget == nullptr || mouse->button() != Qt::RightButton || !isAncestorOf(widget)) return false;
  if (event->type() == QEvent::MouseButtonRelease) popup_menu_.popup(mouse->globalPosition().toPoint());
  return true;
}

}  // namespace vorlek
