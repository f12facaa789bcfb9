// List input: Load List, Parse and Clear. Each replaces the proxy box's
// whole text; a run in progress keeps working on its own copy of the lines.
// A big list is read, parsed and put into the box without stopping the
// event loop for more than a slice at a time.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <memory>
#include <stdexcept>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/boxtext.h"
#include "app/dialogs.h"
#include "app/mainwindow.h"
#include "common/scopeexit.h"
#include "common/sidebyside.h"
#include "files/errors.h"
#include "files/intconv.h"
#include "files/proxylist.h"
#include "files/settings.h"
#include "files/textorder.h"
#include "sources/sources.h"

namespace {

// Parse lets waiting events run this often, in lines, so that a list of a
// hundred thousand lines keeps the window painted without slowing it down.
constexpr int kParseLinesPerEventPass = 2000;

// One pass of reading or filling the box stops after this long, so that
// the window repaints and takes clicks between passes.
constexpr qint64 kSliceBudgetMs = 15;
constexpr int kLinesPerStep = 1000;

// A fetch of sources that ends sooner shows no box with a Cancel; one that
// takes longer shows it after this long, so that a quick one doesn't flash.
constexpr int kSourcesProgressDelayMs = 400;

// Where the C library puts large blocks. The box's document grows its text
// and block arrays by reallocation while it fills: a block with a mapping of
// its own grows by remapping its pages, but a block in the heap is copied
// whole, and once a big block has been freed every block up to 32 MiB lands
// in the heap. Copying one stopped the window for a tenth of a second, so
// blocks of a MiB and more are mapped while the box fills. At other times
// the heap keeps them, as the library itself comes to do: the list work on
// the worker thread then reuses that memory instead of faulting in fresh
// pages for every big vector and string.
void MapLargeBlocks(bool mapped) {
#if defined(__GLIBC__)
  constexpr int kMiB = 1 << 20;
  const int from = mapped ? kMiB : 32 * kMiB;
  mallopt(M_MMAP_THRESHOLD, from);
  // The trim size the library pairs with it.
  mallopt(M_TRIM_THRESHOLD, 2 * from);
#else
  (void)mapped;
#endif
}

long long TotalSize(const std::vector<std::string>& paths) {
  long long total = 0;
  for (const std::string& path : paths) total += QFileInfo(FromPath(path)).size();
  return total;
}

// What QTextDocument::toPlainText() does to the characters of its blocks,
// done to the text from `from` on.
void AsPlainText(QString& text, qsizetype from) {
  QChar* const end = text.data() + text.size();
  for (QChar* at = text.data() + from; at != end; ++at) {
    QChar& c = *at;
    switch (c.unicode()) {
      case 0xfdd0:  // beginning of a frame
      case 0xfdd1:  // end of a frame
      case QChar::ParagraphSeparator:
      case QChar::LineSeparator:
        c = QLatin1Char('\n');
        break;
      case QChar::Nbsp:
        c = QLatin1Char(' ');
        break;
      default:
        break;
    }
  }
}

}  // namespace

void TForm1::Button1Click() {
  if (FListBusy) return;
  const QStringList chosen = FDialogs.OpenFiles(this);
  if (!chosen.isEmpty()) {
    std::vector<std::string> paths;
    paths.reserve(static_cast<std::size_t>(chosen.size()));
    for (const QString& path : chosen) paths.push_back(ToPath(path));
    if (TotalSize(paths) > kBackgroundLoadBytes) {
      LoadListInBackground(std::move(paths));
      return;
    }
    std::vector<std::string> cuts;
    try {
      // Every file is read before the box changes, so a file that can't be
      // read costs nothing of the list the operator had.
      const std::string merged = files::LoadList(paths, &cuts);
      Memo1->setPlainText(FromStd(merged));
    } catch (const std::exception& failure) {
      // The box keeps its text and the focus stays where it was.
      FDialogs.Error(this, FromStd(failure.what()));
      return;
    }
    ReportCuts(cuts);
  }
  Memo1->setFocus();
}

void TForm1::ReportCuts(const std::vector<std::string>& cuts) {
  if (cuts.empty()) return;
  QStringList messages;
  for (const std::string& cut : cuts) messages.append(FromStd(cut));
  FDialogs.Message(this, messages.join(QLatin1Char('\n')));
}

void TForm1::LoadListInBackground(std::vector<std::string> paths) {
  BeginListWork();
  // Filled on the worker thread, read on this one once the box is filled.
  auto cuts = std::make_shared<std::vector<std::string>>();
  FillBoxFromBackground(
      [paths = std::move(paths), cuts] { return files::LoadList(paths, cuts.get()); },
      [this, cuts] { ReportCuts(*cuts); });
}

void TForm1::FillBoxFromBackground(std::function<std::string()> work, std::function<void()> filled,
                                   std::function<void()> failed) {
  InBackground([this, work = std::move(work), filled, failed]() -> std::function<void()> {
    try {
      auto text = std::make_shared<QString>(FromStd(work()));
      return [this, text, filled] {
        FillBoxInSlices(std::move(*text), [this, filled] {
          EndListWork();
          if (filled) filled();
          Memo1->setFocus();
        });
      };
    } catch (const std::exception& failure) {
      const QString reason = FromStd(failure.what());
      return [this, reason, failed] {
        // Nothing of the box has changed yet.
        EndListWork();
        if (failed) failed();
        FDialogs.Error(this, reason);
      };
    }
  });
}

void TForm1::Memo1Menu(const QPoint& at) {
  QMenu* menu = Memo1->createStandardContextMenu(at);
  menu->setObjectName(QStringLiteral("Memo1Menu"));
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->addSeparator();
  QAction* load =
      menu->addAction(QStringLiteral("Load from sources"), this, &TForm1::LoadFromSources);
  load->setObjectName(QStringLiteral("LoadFromSources"));
  load->setEnabled(!FListBusy);
  menu->popup(Memo1->viewport()->mapToGlobal(at));
}

void TForm1::LoadFromSources() {
  if (FListBusy) return;
  if (FSources.empty()) {
    FDialogs.Message(this, QStringLiteral("No sources: name them in the [%1] section of %2, one "
                                          "a line, such as\nlist1=socks5 https://example.org/"
                                          "socks5.txt")
                               .arg(FromStd(std::string(files::kSectionSources)),
                                    FromStd(files::FullPath(FSettingsPath))));
    return;
  }
  SourcesConfig config;
  // The Timeout box as Start would read it; a text that is not a number
  // leaves the settings file's timeout.
  config.TimeoutMs = files::TryStrToInt(ToStd(Edit2->text())).value_or(FConfig.TimeoutMs);
  config.VerifyCert = FConfig.VerifyCert;
  config.CAFile = FConfig.CAFile;
  auto fetch = std::make_shared<SourcesFetch>();
  FSourcesFetch = fetch;
  // Written on the worker thread, read on this one once the box is filled.
  auto report = std::make_shared<QString>();
  BeginListWork();
  // A box of its own beside the window, shown once the fetch has taken a
  // moment: its Cancel cuts every source still under way, and what was read
  // so far is reported as usual.
  auto* progress = new QProgressDialog(QStringLiteral("Loading from sources..."),
                                       QStringLiteral("Cancel"), 0, 0, this);
  progress->setObjectName(QStringLiteral("SourcesProgress"));
  progress->setWindowTitle(QString::fromLatin1(kProgramTitle));
  progress->setAttribute(Qt::WA_DeleteOnClose);
  QTimer::singleShot(kSourcesProgressDelayMs, progress, [progress] { progress->show(); });
  connect(progress, &QProgressDialog::canceled, progress, [fetch] { fetch->Abort(); });
  QPointer<QProgressDialog> shown(progress);
  FillBoxFromBackground(
      [fetch, sources = FSources, config, report] {
        const SourcesResult result = fetch->Run(sources, config);
        QStringList lines;
        for (const SourceReport& source : result.Reports)
          lines.append(FromStd(SourceReportLine(source)));
        *report = lines.join(QLatin1Char('\n'));
        // The box keeps its text: the failure box says why for each source.
        if (!result.AnyRead())
          throw std::runtime_error("No source could be read:\n" + ToStd(*report));
        return files::SortedUniqueLinesText({SourcesListText(result.Lines)});
      },
      [this, report, shown] {
        FSourcesFetch.reset();
        if (shown) shown->close();
        FDialogs.Message(this, *report);
      },
      [shown] {
        if (shown) shown->close();
      });
}

void TForm1::Button6Click() {
  // Events run between lines; a second click on Parse meanwhile would start
  // a parse inside this one and be overwritten by it, so it is refused.
  if (FParsing || FListBusy) return;
  if (Memo1->document()->blockCount() > kBackgroundBoxLines) {
    ParseInBackground();
    return;
  }
  FParsing = true;
  Button6->setEnabled(false);
  TScopeExit parseEnds([this]() noexcept {
    Button6->setEnabled(true);
    FParsing = false;
  });
  int linesSincePass = 0;
  const std::string result = files::ParseProxies(ToStd(Memo1->toPlainText()), [&linesSincePass] {
    if (++linesSincePass >= kParseLinesPerEventPass) {
      linesSincePass = 0;
      QCoreApplication::processEvents();
    }
  });
  Memo1->setPlainText(FromStd(result));
  Memo1->setFocus();
}

void TForm1::ParseInBackground() {
  BeginListWork();
  ReadBoxInSlices([this](QString text) {
    auto source = std::make_shared<QString>(std::move(text));
    FillBoxFromBackground([source] {
      const std::string boxText = ToStd(*source);
      source->clear();
      return files::ParseProxies(boxText);
    });
  });
}

void TForm1::Button4Click() {
  if (FListBusy) return;
  if (Memo1->document()->blockCount() > kBackgroundBoxLines) {
    EmptyBoxInBackground();
  } else {
    Memo1->clear();
  }
  Label5->setText(QStringLiteral("Checked: %1").arg(BoxLineCount(Memo1)));
  Memo1->setFocus();
}

void TForm1::BeginListWork() {
  FListBusy = true;
  Memo1->setReadOnly(true);
  for (QPushButton* button : {Button1, Button6, Button4}) button->setEnabled(false);
  // During a run the button is Stop, which stays available.
  if (FButton2Tag == 0) Button2->setEnabled(false);
}

void TForm1::EndListWork() {
  FListBusy = false;
  Memo1->setReadOnly(false);
  for (QPushButton* button : {Button1, Button6, Button4}) button->setEnabled(true);
  if (FButton2Tag == 0) Button2->setEnabled(true);
}

void TForm1::InBackground(std::function<std::function<void()>()> work) {
  if (FListWorker.joinable()) FListWorker.join();
  const unsigned job = FListJob;
  auto deliver = [this, job](std::function<void()> then) {
    // Queued to the window thread; dropped with the window if it goes first
    // (its destructor joins this thread before that).
    QMetaObject::invokeMethod(
        this,
        [this, job, then = std::move(then)] {
          if (job == FListJob) then();
        },
        Qt::QueuedConnection);
  };
  // A failure the work did not handle itself (no memory for the list, for
  // one) ends the list work with an error box, as on the window thread.
  auto guarded = [this, work] {
    try {
      return work();
    } catch (const std::exception& failure) {
      const QString reason = FromStd(failure.what());
      return std::function<void()>([this, reason] {
        EndListWork();
        FDialogs.Error(this, reason);
      });
    }
  };
  // Without a thread to spare the window waits for the work.
  StartBesideOrRunHere(FListWorker, [guarded, deliver] { deliver(guarded()); });
}

void TForm1::EmptyBoxInBackground() {
  QTextDocument* const old = Memo1->document();
  auto* fresh = new QTextDocument(Memo1);
  fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
  fresh->setDefaultFont(old->defaultFont());
  fresh->setDefaultTextOption(old->defaultTextOption());
  fresh->setDocumentMargin(old->documentMargin());
  // The box frees a document it owns itself when it is given another.
  old->setParent(nullptr);
  std::unique_ptr<QTextDocument> released(old);
  Memo1->setDocument(fresh);
  // No longer bound to the window thread, the document may be freed on any.
  released->moveToThread(nullptr);
  if (FDisposer.joinable()) FDisposer.join();
  StartBesideOrRunHere(FDisposer, [document = std::move(released)]() mutable { document.reset(); });
}

void TForm1::NextSlice(std::function<void()> step) {
  FNextSlice = std::move(step);
  SliceTimer->start();
}

struct TForm1::BoxReading {
  QTextBlock first;
  QTextBlock next;
  QString text;
  std::function<void(QString)> then;
};

struct TForm1::BoxFilling {
  QString text;
  qsizetype at = 0;
  std::function<void()> then;
};

void TForm1::ReadBoxInSlices(std::function<void(QString)> then) {
  auto reading = std::make_shared<BoxReading>();
  const QTextDocument* document = Memo1->document();
  reading->first = document->begin();
  reading->next = reading->first;
  reading->text.reserve(document->characterCount());
  reading->then = std::move(then);
  ReadStep(reading, FListJob);
}

void TForm1::ReadStep(const std::shared_ptr<BoxReading>& reading, unsigned job) {
  if (job != FListJob) return;
  QElapsedTimer clock;
  clock.start();
  const qsizetype sliceStart = reading->text.size();
  do {
    for (int i = 0; i < kLinesPerStep && reading->next.isValid(); ++i) {
      if (reading->next != reading->first) reading->text += QLatin1Char('\n');
      reading->text += reading->next.text();
      reading->next = reading->next.next();
    }
  } while (reading->next.isValid() && clock.elapsed() < kSliceBudgetMs);
  // A slice at a time: the whole text at the end stopped the loop 20 ms more.
  AsPlainText(reading->text, sliceStart);
  if (reading->next.isValid()) {
    NextSlice([this, reading, job] { ReadStep(reading, job); });
    return;
  }
  reading->then(std::move(reading->text));
}

void TForm1::FillBoxInSlices(QString text, std::function<void()> then) {
  auto filling = std::make_shared<BoxFilling>();
  filling->text = std::move(text);
  filling->then = std::move(then);
  MapLargeBlocks(true);
  EmptyBoxInBackground();
  // As setPlainText: the new text is not an edit the operator could undo.
  Memo1->document()->setUndoRedoEnabled(false);
  FillStep(filling, FListJob);
}

void TForm1::FillStep(const std::shared_ptr<BoxFilling>& filling, unsigned job) {
  QTextDocument* document = Memo1->document();
  if (job != FListJob) {
    document->setUndoRedoEnabled(true);
    MapLargeBlocks(false);
    return;
  }
  QElapsedTimer clock;
  clock.start();
  QTextCursor end(document);
  end.movePosition(QTextCursor::End);
  const QString& all = filling->text;
  do {
    // Whole lines, each slice ending after a line break, so that a CR LF
    // pair is never split between two slices.
    qsizetype stop = filling->at;
    for (int i = 0; i < kLinesPerStep && stop < all.size(); ++i) {
      const qsizetype lineBreak = all.indexOf(QLatin1Char('\n'), stop);
      stop = lineBreak < 0 ? all.size() : lineBreak + 1;
    }
    end.insertText(all.mid(filling->at, stop - filling->at));
    filling->at = stop;
  } while (filling->at < all.size() && clock.elapsed() < kSliceBudgetMs);
  if (filling->at < all.size()) {
    NextSlice([this, filling, job] { FillStep(filling, job); });
    return;
  }
  document->setUndoRedoEnabled(true);
  MapLargeBlocks(false);
  Memo1->moveCursor(QTextCursor::Start);
  filling->text.clear();
  filling->then();
}
