#include "template/executor.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <string>
#include <utility>
#include <vector>

#include "template/builtins.h"
#include "template/escape.h"
#include "template/format.h"

namespace sitesrv::tmpl {
namespace {

// How a list ended: normally, at {{break}} or {{continue}}, or at an error.
enum class Flow : uint8_t { kNormal, kBreak, kContinue, kStop };

struct Variable {
  std::string_view name;
  Value value;
};

// Arguments of most calls fit here without a heap allocation.
constexpr size_t kInlineArgs = 4;
// Templates of a set that findTemplate scans for a name.
constexpr size_t kScannedTemplates = 16;
// Variables in scope at once in a usual page, so that they take one allocation.
constexpr size_t kVariablesReserved = 8;

// The recursive path (runList, runNode, runBranch, runRange, runCall) keeps only small locals;
// evaluation and printing, which build strings, are kept out of line so that their frames are
// gone before the next level begins.
class Executor {
 public:
  Executor(const ParseTree& tree, Writer& out, const ExecuteLimits& limits)
      : tree_(tree),
        nodes_(tree.nodes.data()),
        operands_(tree.operands.data()),
        out_(out),
        host_(limits.host),
        maxSteps_(limits.maxSteps == 0 ? UINT64_MAX : limits.maxSteps) {}

  Status run(const TemplateBody& main, const Value& data) {
    uintptr_t top = stackPosition();
    if (host_ != nullptr && top > kCallerStackBytes) deepStackBelow_ = top - kCallerStackBytes;
    running_ = &main;
    dollar_ = &data;
    runList(main.first, data);
    return std::move(status_);
  }

 private:
  Flow runList(Index first, const Value& dot) {
    if (needsDeepStack()) return runListDeep(first, dot);
    for (Index i = first; i != kNone; i = nodes_[i].next) {
      Flow f = runNode(i, dot);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  Flow runNode(Index i, const Value& dot) {
    if (!countStep()) return Flow::kStop;
    const Node& n = nodes_[i];
    // Text, half the nodes of a page, is told apart before the jump through the table.
    if (n.kind == NodeKind::kText) return write(tree_.text(n)) ? Flow::kNormal : Flow::kStop;
    switch (n.kind) {
      case NodeKind::kText:
        break;
      case NodeKind::kAction:
        return runAction(n, dot);
      case NodeKind::kIf:
        return runBranch(n, dot, false);
      case NodeKind::kWith:
        return runBranch(n, dot, true);
      case NodeKind::kRange:
        return runRange(n, dot);
      case NodeKind::kTemplate:
        return runCall(n, dot);
      case NodeKind::kBreak:
        return Flow::kBreak;
      case NodeKind::kContinue:
        return Flow::kContinue;
    }
    return Flow::kStop;
  }

  // The value of an action that is a function's result lives in actionSlot_: evaluation runs
  // no nodes, so no other action can begin before this one has printed it.
  [[gnu::noinline]] Flow runAction(const Node& n, const Value& dot) {
    bool declares = n.pipeline.declCount > 0;
    const Value* v = evaluate</*kBuildCallIn=*/true>(n, dot, actionSlot_, !declares);
    if (v == nullptr) return Flow::kStop;
    if (declares) return Flow::kNormal;
    if (v->kind() == ValueKind::kString) return write(v->str()) ? Flow::kNormal : Flow::kStop;
    return print(*v) ? Flow::kNormal : Flow::kStop;
  }

  // if and with: variables of the pipeline and the branches end with the construct.
  [[gnu::noinline]] Flow runBranch(const Node& n, const Value& dot, bool setsDot) {
    if (!enterConstruct(n)) return Flow::kStop;
    size_t mark = vars_.size();
    Value slot;
    const Value* v = evaluate(n, dot, slot);
    if (v == nullptr) return Flow::kStop;
    Flow f = Flow::kNormal;
    if (v->isTrue()) {
      // The new dot must stay as it is while the body changes and adds variables.
      if (setsDot && v != &slot) slot = *v;
      f = runList(n.list, setsDot ? slot : dot);
    } else if (n.hasElse) {
      f = runList(n.elseList, dot);
    }
    popTo(mark);
    --openConstructs_;
    return f;
  }

  [[gnu::noinline]] Flow runRange(const Node& n, const Value& dot) {
    if (!enterConstruct(n)) return Flow::kStop;
    size_t mark = vars_.size();
    Value slot;
    const Value* v = evaluate(n, dot, slot);
    if (v == nullptr) return Flow::kStop;
    const Pipeline& pipe = n.pipeline;
    bool ran = false;
    if (v->isInteger()) {
      if (pipe.declCount > 1)
        return failRange(n, "can't use ", *v, " to iterate over more than one variable");
      // v may be the declared variable, which the iterations overwrite.
      int64_t count = v->asInt();
      ValueKind kind = v->kind();
      Value elem;
      for (int64_t i = 0; i < count; ++i) {
        ran = true;
        elem.setInteger(kind, i);
        Flow f = runIteration(n, pipe, elem, kind, i);
        if (f == Flow::kStop) return f;
        if (f == Flow::kBreak) break;
      }
    } else if (v->kind() != ValueKind::kEmpty) {
      return failRange(n, "range can't iterate over ", *v, "");
    }
    Flow f = Flow::kNormal;
    if (!ran && n.hasElse) f = runList(n.elseList, dot);
    popTo(mark);
    --openConstructs_;
    return f;
  }

  // One pass of a range body: the declared variable holds the element, and the body's own
  // variables are dropped afterwards. Built into runRange, its only caller: that saves a
  // call per iteration, and the one frame is smaller than the two were.
  // `elem` is the counter's value, integer `i` of `kind`.
  [[gnu::always_inline]] Flow runIteration(const Node& n, const Pipeline& pipe, const Value& elem,
                                           ValueKind kind, int64_t i) {
    if (!countStep()) return Flow::kStop;
    if (pipe.declCount == 1) {
      if (pipe.isAssign) {
        if (!setVariable(tree_.declared(pipe, 0), elem)) return Flow::kStop;
      } else {
        vars_.back().value.setInteger(kind, i);
      }
    }
    size_t mark = vars_.size();
    Flow f = runList(n.list, elem);
    popTo(mark);
    return f;
  }

  [[gnu::noinline]] Flow runCall(const Node& n, const Value& dot) {
    at(n);
    const TemplateBody* called = findTemplate(n.name);
    if (called == nullptr) return failCall(n, "template %q not defined");
    if (depth_ == kMaxTemplateDepth) return failCall(n, "exceeded maximum template depth (%v)");
    // The callee's dot and "$", kept here: the caller's variables may move meanwhile.
    Value data;
    if (n.pipeline.present()) {
      const Value* v = evaluate(n, dot, data);
      if (v == nullptr) return Flow::kStop;
      if (v != &data) data = *v;
    }
    // The called template sees none of the caller's variables: a frame of its own, and "$"
    // its data. "$" is not kept on the variable stack, so deep calls cost it nothing.
    size_t callerBase = frameBase_;
    const TemplateBody* caller = running_;
    const Value* callerDollar = dollar_;
    Value* callerAssignedDollar = std::exchange(assignedDollar_, nullptr);
    frameBase_ = vars_.size();
    dollar_ = &data;
    running_ = called;
    ++depth_;
    Flow f = runList(called->first, data);
    --depth_;
    popTo(frameBase_);
    // The callee's own "$", if it assigned one, is the newest: nested calls freed theirs.
    if (assignedDollar_ != nullptr) assignedDollars_.pop_front();
    frameBase_ = callerBase;
    dollar_ = callerDollar;
    assignedDollar_ = callerAssignedDollar;
    running_ = caller;
    return f == Flow::kStop ? Flow::kStop : Flow::kNormal;
  }

  // The template a call names. A page calls one template many times in a row (a row, a
  // cell), so the one found last is tried first: the names in the table are distinct, so the
  // one of the same name is the one a look-up would find. A page defines a handful, and their
  // names are short: the scan compares them in line, where the table's own look-up calls
  // memcmp for each. A set of many templates is left to the table's index.
  const TemplateBody* findTemplate(Index name) {
    std::string_view wanted = tree_.calledNames[name];
    if (lastCalled_ != nullptr && sameName(lastCalled_->name, wanted)) return lastCalled_;
    const TemplateBody* found = nullptr;
    const std::vector<TemplateBody>& all = tree_.templates.all();
    if (all.size() > kScannedTemplates) {
      found = tree_.templates.find(wanted);
    } else {
      for (const TemplateBody& body : all) {
        if (sameName(body.name, wanted)) {
          found = &body;
          break;
        }
      }
    }
    if (found != nullptr) lastCalled_ = found;
    return found;
  }

  [[gnu::noinline]] Flow runListDeep(Index first, const Value& dot) {
    Flow f = Flow::kStop;
    if (!continueOnDeepStack([&] { f = runList(first, dot); })) return Flow::kStop;
    return f;
  }

  // A pipeline's value, as evalPipeline gives it. Most pipelines of a page are a single
  // command without declarations: a single operand that stands for itself ({{.}}, {{$k}}, the
  // 3 of {{template "cell" 3}}) is read here where it is, and a function call ({{html "x"}},
  // {{lt $i 10}}) goes to call() directly, which spares both the steps of the general path.
  // The location for messages is set as that path sets it (the node while no command has
  // begun), since a later step limit reports it; and where that path would move to the deep
  // stack, it is taken.
  // Built into each of its callers, which are out of line themselves: a page evaluates a
  // pipeline for nearly every action, and the call with its saved registers cost as much as
  // the fast path's own work. With kBuildCallIn, the function call is built in as well: for
  // runAction, which nesting does not recurse through; the constructs call it, which keeps
  // their frames, one per level of nesting, small.
  template <bool kBuildCallIn = false>
  [[gnu::always_inline]] const Value* evaluate(const Node& n, const Value& dot, Value& slot,
                                               bool intoText = false) {
    const Pipeline& pipe = n.pipeline;
    const Operand& o = operands_[pipe.firstCommand];
    if (o.nextCommand != kNone || o.hasFields || needsDeepStack())
      return evalPipelineAt(n, dot, slot, intoText);
    if (pipe.declCount != 0) return evalDeclaration(n, dot, slot);
    if (o.kind == OperandKind::kFunction) {
      at(o.pos, o.commandSize);
      if constexpr (kBuildCallIn) return callHere(o, true, dot, nullptr, slot, intoText);
      return call(o, true, dot, nullptr, slot, intoText);
    }
    const Value* v = o.next == kNone ? operandInPlace(o, dot) : nullptr;
    if (v == nullptr) return evalPipelineAt(n, dot, slot, intoText);
    at(o.pos, o.size);
    return v;
  }

  // A pipeline that declares variables. One new variable of a value that stands where it is
  // ({{$x := 3}}, {{range $k := 4}}) is declared here as the general path declares it.
  [[gnu::noinline]] const Value* evalDeclaration(const Node& n, const Value& dot, Value& slot) {
    const Pipeline& pipe = n.pipeline;
    const Operand& o = operands_[pipe.firstCommand];
    const Value* v = nullptr;
    if (pipe.declCount == 1 && !pipe.isAssign && o.next == kNone) v = operandInPlace(o, dot);
    if (v == nullptr) return evalPipelineAt(n, dot, slot, false);
    at(o.pos, o.commandSize);
    declare(tree_.declared(pipe, 0), *v);
    return &vars_.back().value;
  }

  // The value of a command that is a single operand standing for itself: dot, a literal or a
  // variable, or nullptr for any other (and an undefined variable).
  [[gnu::always_inline]] const Value* operandInPlace(const Operand& o, const Value& dot) const {
    switch (o.kind) {
      case OperandKind::kDot:
        return &dot;
      case OperandKind::kLiteral:
        return o.overflowsInt ? nullptr : &o.value;
      case OperandKind::kVariable:
        return findVariable(tree_.name(o));
      default:
        return nullptr;
    }
  }

  // A new variable in the running template, the newest.
  void declare(std::string_view name, const Value& value) {
    // The first declaration makes room for the few a page usually holds at once.
    if (vars_.capacity() == 0) vars_.reserve(kVariablesReserved);
    vars_.push_back(Variable{name, value});
  }

  // The general path of evaluate, which names the node in messages until a command of its
  // pipeline begins.
  [[gnu::noinline]] const Value* evalPipelineAt(const Node& n, const Value& dot, Value& slot,
                                                bool intoText) {
    at(n);
    return evalPipeline(n.pipeline, dot, slot, intoText);
  }

  // --- Evaluation. Each step gives a pointer to its value, or nullptr after an error: literals,
  // dot and variables are read where they are, and only a value that exists nowhere else, such
  // as a function's result, is stored, in the `slot` that the caller provides.
  // `intoText`: the caller prints the value right away, and the pipeline declares nothing.
  [[gnu::noinline]] const Value* evalPipeline(const Pipeline& pipe, const Value& dot, Value& slot,
                                              bool intoText = false) {
    if (needsDeepStack()) return evalPipelineDeep(pipe, dot, slot, intoText);
    const Operand* c = &operands_[pipe.firstCommand];
    const Value* value = nullptr;
    for (;;) {
      bool last = c->nextCommand == kNone;
      value = evalCommand(*c, dot, value, slot, intoText && last);
      if (value == nullptr) return nullptr;
      if (last) break;
      c = &operands_[c->nextCommand];
    }
    for (uint8_t i = 0; i < pipe.declCount; ++i) {
      if (pipe.isAssign) {
        if (!setVariable(tree_.declared(pipe, i), *value)) return nullptr;
      } else {
        declare(tree_.declared(pipe, i), *value);
        // The push may have moved the variable that value pointed to.
        value = &vars_.back().value;
      }
    }
    return value;
  }

  [[gnu::noinline]] const Value* evalPipelineDeep(const Pipeline& pipe, const Value& dot,
                                                  Value& slot, bool intoText) {
    const Value* v = nullptr;
    if (!continueOnDeepStack([&] { v = evalPipeline(pipe, dot, slot, intoText); })) return nullptr;
    return v;
  }

  // The command that `first` begins. `piped`, the value of the command before, may be `slot`
  // itself.
  const Value* evalCommand(const Operand& first, const Value& dot, const Value* piped, Value& slot,
                           bool intoText) {
    at(first.pos, first.commandSize);
    bool hasArgs = first.next != kNone || piped != nullptr;
    switch (first.kind) {
      case OperandKind::kField:
        return fieldChain(first, dot);
      case OperandKind::kFunction:
        if (first.hasFields) return evalOperand(first, dot, slot);
        return call(first, true, dot, piped, slot, intoText);
      case OperandKind::kVariable:
      case OperandKind::kPipeline:
        if (first.hasFields) return evalOperand(first, dot, slot);
        if (hasArgs) return failNotAFunction(first);
        return evalOperand(first, dot, slot);
      case OperandKind::kNil:
        if (hasArgs) return failNotAFunction(first);
        return fail("nil is not a command");
      case OperandKind::kDot:
      case OperandKind::kLiteral:
        if (hasArgs) return failNotAFunction(first);
        return evalOperand(first, dot, slot);
    }
    return nullptr;
  }

  // An operand's value as an argument: a function name calls the function without arguments.
  const Value* evalOperand(const Operand& o, const Value& dot, Value& slot) {
    const Value* v = nullptr;
    switch (o.kind) {
      case OperandKind::kLiteral:
        if (o.overflowsInt) return fail(std::string(tree_.text(o)) + " overflows int");
        return &o.value;
      case OperandKind::kNil:
        return &nil_;
      case OperandKind::kDot:
        return &dot;
      case OperandKind::kField:
        return fieldChain(o, dot);
      case OperandKind::kVariable:
        v = variable(tree_.name(o));
        break;
      case OperandKind::kFunction:
        v = call(o, false, dot, nullptr, slot);
        break;
      case OperandKind::kPipeline:
        v = evalPipeline(tree_.pipelines[o.pipeline], dot, slot);
        break;
    }
    if (v == nullptr || !o.hasFields) return v;
    return fieldChain(o, *v);
  }

  // A field chain gives the empty value on the empty value and fails on anything else.
  const Value* fieldChain(const Operand& o, const Value& receiver) {
    if (receiver.kind() == ValueKind::kEmpty) return &empty_;
    std::string message = "can't evaluate field chain ";
    message += tree_.text(o);
    message += " in type ";
    message += kindName(receiver.kind());
    return fail(std::move(message));
  }

  // Calls the built-in `fn`: `asCommand`, with the operands after it and the piped-in value
  // last as its arguments, and the command's text in messages; otherwise (a function name as
  // an operand) without arguments, and the operand's text. With `intoText`, a function that
  // makes text (printf, html, ...) appends it to text_ and gives a string value borrowing it:
  // the caller prints it at once, so that the text needs no string of its own.
  //
  // Nearly every call of a page has a few arguments that are values standing where they are:
  // literals, dot, nil and variables ({{lt $i 10}}, {{html "<b>"}}). Those are gathered as
  // pointers, and the function applied to them; finding them has no effect of its own, so a
  // call with any other argument (a field chain, a call, a parenthesized pipeline, an
  // undefined variable), more than kInlineArgs of them, or a call of "and" or "or" is left
  // whole to callEvaluating.
  [[gnu::noinline]] const Value* call(const Operand& fn, bool asCommand, const Value& dot,
                                      const Value* piped, Value& slot, bool intoText = false) {
    return callHere(fn, asCommand, dot, piped, slot, intoText);
  }

  // call, for the caller to build in.
  [[gnu::always_inline]] const Value* callHere(const Operand& fn, bool asCommand, const Value& dot,
                                               const Value* piped, Value& slot, bool intoText) {
    Builtin f = static_cast<Builtin>(fn.function);
    Index firstArg = asCommand ? fn.next : kNone;
    uint32_t size = asCommand ? fn.commandSize : fn.size;
    const Value* args[kInlineArgs];
    size_t count = 0;
    Index a = firstArg;
    for (; a != kNone && count < kInlineArgs; a = operands_[a].next) {
      const Value* v = valueInPlace(operands_[a], dot);
      if (v == nullptr) break;
      args[count++] = v;
    }
    bool inPlace = a == kNone && (piped == nullptr || count < kInlineArgs);
    // "and" and "or" evaluate their arguments lazily, on the general path.
    if (!inPlace || f == Builtin::kAnd || f == Builtin::kOr)
      return callEvaluating(f, firstArg, fn.pos, size, dot, piped, slot, intoText);
    if (piped != nullptr) args[count++] = piped;
    if (!argumentCountFits(f, count)) return fail(*checkArgumentCount(f, count));
    at(fn.pos, size);
    return apply(f, Arguments(args, count), slot, intoText);
  }

  // An argument's value where it stands, or nullptr when it must be evaluated.
  const Value* valueInPlace(const Operand& o, const Value& dot) const {
    if (o.hasFields) return nullptr;
    switch (o.kind) {
      case OperandKind::kLiteral:
        return o.overflowsInt ? nullptr : &o.value;
      case OperandKind::kNil:
        return &nil_;
      case OperandKind::kDot:
        return &dot;
      case OperandKind::kVariable:
        return findVariable(tree_.name(o));
      default:
        return nullptr;
    }
  }

  // The general path of call: the arguments from firstArg on and the piped-in value, of
  // which some must be evaluated; `pos` and `size` are the command's in messages.
  [[gnu::noinline]] const Value* callEvaluating(Builtin f, Index firstArg, uint32_t pos,
                                                uint32_t size, const Value& dot, const Value* piped,
                                                Value& slot, bool intoText) {
    size_t count = piped != nullptr ? 1 : 0;
    for (Index a = firstArg; a != kNone; a = operands_[a].next)
      ++count;
    if (!argumentCountFits(f, count)) return fail(*checkArgumentCount(f, count));
    if (f == Builtin::kAnd || f == Builtin::kOr)
      return andOr(f == Builtin::kOr, firstArg, dot, piped, slot);
    // The arguments are pointers to their values where they stand; a value that exists
    // nowhere else is evaluated into its own place in `results`.
    const Value* inlineArgs[kInlineArgs];
    Value inlineResults[kInlineArgs];
    std::vector<const Value*> heapArgs;
    std::vector<Value> heapResults;
    const Value** args = inlineArgs;
    Value* results = inlineResults;
    if (count > kInlineArgs) {
      heapArgs.resize(count);
      heapResults.resize(count);
      args = heapArgs.data();
      results = heapResults.data();
    }
    Value pipedCopy;
    size_t i = 0;
    for (Index a = firstArg; a != kNone; a = operands_[a].next, ++i) {
      const Operand& o = operands_[a];
      if (o.kind == OperandKind::kPipeline) {
        // A parenthesized pipeline may assign a variable that an argument before it points
        // to, or declare one and so move them all: those arguments, and the piped-in value,
        // are copied out first, as they were when it was evaluated.
        for (size_t j = 0; j < i; ++j) {
          if (args[j] != &results[j]) {
            results[j] = *args[j];
            args[j] = &results[j];
          }
        }
        if (piped != nullptr && piped != &slot && piped != &pipedCopy) {
          pipedCopy = *piped;
          piped = &pipedCopy;
        }
      }
      // A literal, the commonest argument, is read here where it stands.
      args[i] = o.kind == OperandKind::kLiteral && !o.overflowsInt
                    ? &o.value
                    : evalOperand(o, dot, results[i]);
      if (args[i] == nullptr) return nullptr;
    }
    if (piped != nullptr) args[i] = piped;
    at(pos, size);
    return apply(f, Arguments(args, count), slot, intoText);
  }

  // The function applied to its evaluated arguments, which may include `slot` itself (the
  // piped-in value): the result goes there last. The comparison of two integers, len of a
  // string and not, a good part of the calls of a page, are answered here without the
  // general call and its Status; their answers are those callBuiltin gives.
  [[gnu::always_inline]] const Value* apply(Builtin f, Arguments args, Value& slot, bool intoText) {
    switch (f) {
      case Builtin::kEq:
      case Builtin::kNe:
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe:
        if (args.size() == 2 && args[0]->isInteger() && args[1]->isInteger()) {
          slot = Value::boolean(compareIntegers(f, args[0]->asInt(), args[1]->asInt()));
          return &slot;
        }
        break;
      case Builtin::kLen:
        if (args.size() == 1 && args[0]->kind() == ValueKind::kString) {
          slot = Value::integer(static_cast<int64_t>(args[0]->str().size()));
          return &slot;
        }
        break;
      case Builtin::kNot:
        if (args.size() == 1) {
          slot = Value::boolean(!args[0]->isTrue());
          return &slot;
        }
        break;
      default:
        break;
    }
    if (intoText && makesText(f)) {
      text_.clear();
      // printf with a string format and html of one string, the text functions of nearly
      // every page, go to their formatter directly, as appendText would send them.
      if (f == Builtin::kPrintf && args[0]->kind() == ValueKind::kString) {
        appendPrintf(text_, args[0]->str(), args.subspan(1));
      } else if (f == Builtin::kHtml && args.size() == 1 && args[0]->kind() == ValueKind::kString) {
        appendEscapedHtml(text_, args[0]->str());
      } else {
        Status s = appendText(f, args, text_);
        if (!s) return failCalling(f, s);
      }
      slot = Value::borrowed(text_);
      return &slot;
    }
    Value result;
    Status s = callBuiltin(f, args, result);
    if (!s) return failCalling(f, s);
    slot = std::move(result);
    return &slot;
  }

  static bool compareIntegers(Builtin f, int64_t a, int64_t b) {
    switch (f) {
      case Builtin::kEq:
        return a == b;
      case Builtin::kNe:
        return a != b;
      case Builtin::kLt:
        return a < b;
      case Builtin::kLe:
        return a <= b;
      case Builtin::kGt:
        return a > b;
      default:
        return a >= b;
    }
  }

  [[gnu::noinline]] std::nullptr_t failCalling(Builtin f, const Status& s) {
    return fail("error calling " + std::string(builtinName(f)) + ": " + s.error().text);
  }

  // "and" and "or" stop at the first argument that decides the result and give it as it is.
  const Value* andOr(bool isOr, Index firstArg, const Value& dot, const Value* piped, Value& slot) {
    // The arguments are evaluated beside the slot, which may hold the piped-in value.
    Value scratch;
    const Value* v = nullptr;
    for (Index a = firstArg; a != kNone; a = operands_[a].next) {
      const Operand& o = operands_[a];
      // The piped-in value, the result when every argument passes, is kept where a pipeline
      // among the arguments can neither change nor move it (see call).
      if (o.kind == OperandKind::kPipeline && piped != nullptr && piped != &slot) {
        slot = *piped;
        piped = &slot;
      }
      v = evalOperand(o, dot, scratch);
      if (v == nullptr) return nullptr;
      if (v->isTrue() == isOr) break;
    }
    if (v == nullptr || (v->isTrue() != isOr && piped != nullptr)) return piped;
    if (v != &scratch) return v;
    slot = std::move(scratch);
    return &slot;
  }

  // Names are short, "$" and a word, or a template's: compared in line, without a call of
  // memcmp, a word of up to eight bytes at a time.
  static bool sameName(std::string_view a, std::string_view b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    for (; n >= 8; n -= 8, p += 8, q += 8) {
      if (load<uint64_t>(p) != load<uint64_t>(q)) return false;
    }
    if (n >= 4) {
      if (load<uint32_t>(p) != load<uint32_t>(q)) return false;
      n -= 4, p += 4, q += 4;
    }
    if (n >= 2) {
      if (load<uint16_t>(p) != load<uint16_t>(q)) return false;
      n -= 2, p += 2, q += 2;
    }
    return n == 0 || *p == *q;
  }

  template <typename Word>
  static Word load(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }

  // The variable's value, or nullptr when there is no such variable.
  // The newest of the running template's variables first, walked from the end of the stack
  // down to its frame.
  const Value* findVariable(std::string_view name) const {
    for (auto v = vars_.rbegin(), frame = vars_.rend() - static_cast<std::ptrdiff_t>(frameBase_);
         v != frame; ++v) {
      if (sameName(v->name, name)) return &v->value;
    }
    if (name == "$") return dollar_;
    return nullptr;
  }

  const Value* variable(std::string_view name) {
    const Value* v = findVariable(name);
    if (v != nullptr) return v;
    return fail("undefined variable: " + std::string(name));
  }

  bool setVariable(std::string_view name, const Value& value) {
    for (size_t i = vars_.size(); i-- > frameBase_;) {
      if (sameName(vars_[i].name, name)) {
        vars_[i].value = value;
        return true;
      }
    }
    // "$" itself can be assigned: it then holds the new value for the rest of its template.
    if (name == "$") {
      if (assignedDollar_ == nullptr) assignedDollar_ = &assignedDollars_.emplace_front();
      *assignedDollar_ = value;
      dollar_ = assignedDollar_;
      return true;
    }
    fail("undefined variable: " + std::string(name));
    return false;
  }

  void popTo(size_t mark) {
    if (vars_.size() != mark)
      vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(mark), vars_.end());
  }

  // --- Output.
  bool write(std::string_view bytes) {
    Status s = out_.write(bytes);
    if (s) return true;
    status_ = std::move(s);
    return false;
  }

  // Built into runAction, its only caller, which is not on the path that recursion takes.
  [[gnu::always_inline]] bool print(const Value& v) {
    if (v.kind() == ValueKind::kString) return write(v.str());
    if (v.kind() == ValueKind::kInt || v.kind() == ValueKind::kByte) {
      // The commonest number, printed without building a string; a single digit, as a
      // range's counter mostly is, without working out its length first.
      int64_t i = v.asInt();
      if (static_cast<uint64_t>(i) < 10) {
        char digit = static_cast<char>('0' + i);
        return write(std::string_view(&digit, 1));
      }
      char digits[24];
      char* end = std::to_chars(digits, digits + sizeof digits, i).ptr;
      return write(std::string_view(digits, static_cast<size_t>(end - digits)));
    }
    std::string text;
    appendPrinted(text, v);
    return write(text);
  }

  // Every open if, with and range holds a few stack frames, and templates can nest them
  // around a recursive call, so their total across all calls is bounded too. Only the kStop
  // paths skip the matching decrement, and those end the execution anyway.
  bool enterConstruct(const Node& n) {
    if (++openConstructs_ <= kMaxOpenConstructs) [[likely]]
      return true;
    return failNesting(n);
  }

  [[gnu::noinline]] bool failNesting(const Node& n) {
    at(n);
    fail("exceeded maximum nesting of if, with and range (" + std::to_string(kMaxOpenConstructs) +
         ")");
    return false;
  }

  // Steps are numbered from 1. Every kStepsPerPause-th step pauses, and the step after
  // maxSteps_ fails; a single count down to the nearer of the two is all a step costs.
  bool countStep() {
    if (--untilEvent_ != 0) [[likely]]
      return true;
    return stepEvent();
  }

  // The step numbered eventStep_: a pause, the step limit, or both (the pause first).
  [[gnu::noinline]] bool stepEvent() {
    uint64_t step = eventStep_;
    if (step % kStepsPerPause == 0 && !pause()) return false;
    if (step > maxSteps_) {
      fail("execution step limit exceeded");
      return false;
    }
    eventStep_ = nextEventAfter(step);
    untilEvent_ = eventStep_ - step;
    return true;
  }

  uint64_t nextEventAfter(uint64_t step) const {
    uint64_t pause = step - step % kStepsPerPause + kStepsPerPause;
    // No bound is maxSteps_ at the largest number, which the count never passes.
    return maxSteps_ < pause ? maxSteps_ + 1 : pause;
  }

  // --- The host: a pause every so many steps, and a deep stack for deep nesting.
  [[gnu::noinline]] bool pause() {
    if (host_ == nullptr) return true;
    Status s = host_->pause();
    if (s) return true;
    status_ = std::move(s);
    return false;
  }

  static uintptr_t stackPosition() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  }

  // Lists and pipelines are where nesting recurses, so they are where the caller's stack share
  // is looked at: whether kCallerStackBytes of it are used, below the frame that began the
  // execution. Stacks grow down. One comparison with a bound that the execution sets once.
  bool needsDeepStack() const { return stackPosition() < deepStackBelow_; }

  [[gnu::noinline]] bool continueOnDeepStack(UniqueFunction<void()> rest) {
    // On the deep stack the rest has all the room it can have, and never moves again.
    uintptr_t below = std::exchange(deepStackBelow_, 0);
    Status s = host_->runDeep(std::move(rest));
    deepStackBelow_ = below;
    if (s) return true;
    // The rest did not run, so status_ holds nothing of it. The code stays: this is not an
    // error of the page's own, and the same page may well run next time.
    fail("no stack for deeper nesting: " + s.error().text);
    status_ = Error{s.error().code, status_.error().text};
    return false;
  }

  // --- Errors: "template: NAME:LINE:COLUMN: executing "TEMPLATE" at <NODE>: MESSAGE".
  // The node or command that messages name: its source bytes, kept as a position and a size
  // rather than a view, since it is set at nearly every step and read only at a failure.
  void at(uint32_t pos, uint32_t size) {
    atPos_ = pos;
    atSize_ = size;
  }
  void at(const Node& n) { at(n.pos, n.size); }

  [[gnu::noinline]] std::nullptr_t fail(std::string message) {
    std::string_view src = tree_.source;
    size_t lineStart = src.rfind('\n', atPos_ == 0 ? std::string_view::npos : atPos_ - 1);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    size_t line = 1;
    for (size_t i = 0; i < lineStart; ++i)
      line += src[i] == '\n';
    std::string text = "template: " + tree_.setName + ":" + std::to_string(line) + ":" +
                       std::to_string(atPos_ - lineStart) + ": executing ";
    appendQuoted(text, running_->name);
    text += " at <";
    text += tree_.text(atPos_, atSize_);
    text += ">: ";
    text += message;
    status_ = Error{0, std::move(text)};
    return nullptr;
  }

  [[gnu::noinline]] std::nullptr_t failNotAFunction(const Operand& o) {
    return fail("can't give argument to non-function " + std::string(tree_.text(o)));
  }

  [[gnu::noinline]] Flow failRange(const Node& n, std::string_view before, const Value& v,
                                   std::string_view after) {
    at(n);
    fail(std::string(before) + printed(v) + std::string(after));
    return Flow::kStop;
  }

  [[gnu::noinline]] Flow failCall(const Node& n, std::string_view pattern) {
    std::string message(pattern);
    size_t q = message.find("%q");
    if (q != std::string::npos) {
      std::string name;
      appendQuoted(name, tree_.calledNames[n.name]);
      message.replace(q, 2, name);
    }
    size_t v = message.find("%v");
    if (v != std::string::npos) message.replace(v, 2, std::to_string(kMaxTemplateDepth));
    fail(std::move(message));
    return Flow::kStop;
  }

  const ParseTree& tree_;
  // The tables of the tree, which does not change while it runs: read through these, a node
  // or an operand is one load away rather than two.
  const Node* const nodes_;
  const Operand* const operands_;
  Writer& out_;
  const Value empty_;
  const Value nil_ = Value::nil();
  ExecutionHost* const host_;
  const uint64_t maxSteps_;  // no bound: the largest number, which the count never passes
  std::vector<Variable> vars_;
  size_t frameBase_ = 0;
  const Value* dollar_ = nullptr;    // "$" of the running template
  Value* assignedDollar_ = nullptr;  // "$" of the running template after an assignment
  // One per running template that assigned "$", the innermost first; a list, so that the
  // values stay where "$" points while calls push and pop theirs.
  std::forward_list<Value> assignedDollars_;
  int depth_ = 0;
  int openConstructs_ = 0;
  uint64_t eventStep_ = nextEventAfter(0);  // see countStep
  uint64_t untilEvent_ = eventStep_;
  // The stack position below which the execution continues on the host's deep stack; 0 on
  // that stack, and without a host.
  uintptr_t deepStackBelow_ = 0;
  const TemplateBody* running_ = nullptr;     // the template being run, named in messages
  const TemplateBody* lastCalled_ = nullptr;  // see findTemplate
  uint32_t atPos_ = 0;
  uint32_t atSize_ = 0;
  // The text of the printed function call being run; it keeps its room from call to call.
  std::string text_;
  Value actionSlot_;
  Status status_;
};

}  // namespace

Status executeTemplate(const ParseTree& tree, const TemplateBody& main, Writer& out,
                       const Value& data, const ExecuteLimits& limits) {
  return Executor(tree, out, limits).run(main, data);
}

}  // namespace sitesrv::tmpl
