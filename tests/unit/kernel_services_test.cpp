// The kernel services drivers are built on: objects and their factory,
// personalities, services and user clients, work loops and timers, memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "os/kernel/kernel.h"
#include "os/sim/sim_machine.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// What the test classes below saw happen, in order.
std::vector<std::string>& events() {
    // Built on the first call and shared by all tests in the process, so a test that compares the
    // list has to clear it first. There is no lock.
    static std::vector<std::string> e;
    return e;
}

// Logs its stop and its free separately, so a test can tell the end of the service (terminate)
// from the end of the object (last release).
class TestProvider : public IOService {
    OSDeclareDefaultStructors(TestProvider);

public:
    void stop(IOService* provider) override {
        events().push_back("provider stop");
        IOService::stop(provider);
    }

protected:
    // Runs when the last reference is released. The entry is pushed before the base call because
    // IOService::free is what ends the object.
    void free() override {
        events().push_back("provider free");
        IOService::free();
    }
};

// A user client that starts only on a TestProvider and answers two selectors through a dispatch
// table. The base class checks the arguments against the table row before it calls echo.
class TestClient : public IOUserClient {
    OSDeclareDefaultStructors(TestClient);

public:
    bool start(IOService* provider) override {
        // OSDynamicCast gives null for a provider of another class, and the && then skips the base
        // start. The false result makes newUserClient fail.
        return OSDynamicCast(TestProvider, provider) && IOUserClient::start(provider);
    }
    void stop(IOService* provider) override {
        events().push_back("client stop");
        IOUserClient::stop(provider);
    }
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch*,
                            OSObject* target, void* reference) override {
        // After the function, a row gives scalars in, structure bytes in, scalars out and
        // structure bytes out. Selector 0 takes exactly one scalar, selector 1 no scalar but a
        // structure of whatever size, and both give back 8 bytes.
        static IOExternalMethodDispatch table[] = {
            {&TestClient::echo, 1, 0, 0, 8},
            {&TestClient::echo, 0, kIOUCVariableStructureSize, 0, 8},
        };
        // The range check comes before the index. From selector 2 on the base gets a null row and
        // answers kIOReturnUnsupported.
        return IOUserClient::externalMethod(selector, arguments, selector < 2 ? &table[selector] : nullptr, target,
                                            reference);
    }
    // Gives back the scalar if there is one, otherwise the size of the input structure: scalar 42
    // gives 42, a structure of 100 bytes gives 100. It copies 8 bytes without looking at the
    // output size, which relies on the base having matched that size to the table.
    static IOReturn echo(OSObject*, void*, IOExternalMethodArguments* args) {
        ++calls;
        const UInt64 v = args->scalarInputCount ? args->scalarInput[0] : args->structureInputSize;
        std::memcpy(args->structureOutput, &v, 8);
        return kIOReturnSuccess;
    }
    // Shared by all clients and not reset between tests, so a test compares the count before and
    // after a call.
    static inline int calls = 0;
};

// Known to the factory by name but defined with the abstract macro below, so that a test can ask
// for a class that exists and still cannot be made.
class AbstractThing : public OSObject {
    OSDeclareDefaultStructors(AbstractThing);
};

// These definitions make the classes known to the runtime by name, which is how allocClassWithName
// and the personalities below find them.
OSDefineMetaClassAndStructors(TestProvider, IOService);
OSDefineMetaClassAndStructors(TestClient, IOUserClient);
OSDefineMetaClassAndAbstractStructors(AbstractThing, OSObject);

// Builds the dictionary that startPersonality reads. The caller owns the one reference returned
// and has to release it.
OSDictionary* personality(const char* ioClass, const char* provider, const char* userClient = nullptr) {
    OSDictionary* d = OSDictionary::withCapacity(3);
    // setObject takes a reference of its own, so the one from withCString is released here and the
    // dictionary is left as the string's only owner.
    auto set = [d](const char* key, const char* value) {
        OSString* s = OSString::withCString(value);
        d->setObject(key, s);
        s->release();
    };
    set("IOClass", ioClass);
    set("IOProviderClass", provider);
    // Without a user client class the key is left out altogether, not stored as an empty string.
    if (userClient) set("IOUserClientClass", userClient);
    return d;
}

TEST(KernelObjectTest, FactoryCreatesByNameAndMatchesSubclasses) {
    OSObject* object = OSMetaClass::allocClassWithName("TestProvider");
    ASSERT_NE(object, nullptr);
    // isKindOf goes up the class chain: a TestProvider is also an IOService, but not a class
    // beside it such as IOUserClient.
    EXPECT_TRUE(object->isKindOf("IOService"));
    EXPECT_TRUE(object->isKindOf("TestProvider"));
    EXPECT_FALSE(object->isKindOf("IOUserClient"));
    // The factory hands over a single reference, which the release below gives back.
    EXPECT_EQ(object->getRetainCount(), 1);
    object->release();
    EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);
    EXPECT_EQ(OSMetaClass::allocClassWithName("AbstractThing"), nullptr) << "abstract classes are not made";
    EXPECT_EQ(OSMetaClass::allocClassWithName(nullptr), nullptr);
}

TEST(KernelObjectTest, CollectionsHoldTheirValuesAndLetGoOfReplacedOnes) {
    OSString* first = OSString::withCString("first");
    OSString* second = OSString::withCString("second");
    OSDictionary* dict = OSDictionary::withCapacity(1);
    EXPECT_TRUE(dict->setObject("key", first));
    // One reference from creation and one from the dictionary.
    EXPECT_EQ(first->getRetainCount(), 2);
    EXPECT_TRUE(dict->setObject("key", second));
    EXPECT_EQ(first->getRetainCount(), 1) << "the replaced value is released";
    EXPECT_EQ(dict->getCount(), 1u);
    // A null value is refused, with a false result to tell the caller.
    EXPECT_FALSE(dict->setObject("null", nullptr));
    OSArray* array = OSArray::withCapacity(0);
    array->setObject(second);
    // Three holders now: this test, the dictionary and the array. Releasing both collections
    // further down brings the count back to 1.
    EXPECT_EQ(second->getRetainCount(), 3);
    // An index one past the last element gives null, so a loop may run until it gets null.
    EXPECT_EQ(array->getObject(1), nullptr);
    array->release();
    dict->release();
    EXPECT_EQ(second->getRetainCount(), 1);
    first->release();
    second->release();
    // 0x1FFFF needs 17 bits. Kept to 16, the top bit is dropped and 0xFFFF remains.
    OSNumber* n = OSNumber::withNumber(0x1FFFF, 16);
    EXPECT_EQ(n->unsigned32BitValue(), 0xFFFFu) << "cut to its bits";
    n->release();
}

TEST(KernelPersonalityTest, PropertyListBecomesKernelObjects) {
    OSDictionary* d = OSDictionaryFromPropertyList(
        "<plist version=\"1.0\"><dict><key>name</key><string>zkvdisp</string><key>on</key><true/>"
        "<key>size</key><dict><key>width</key><integer>4294967296</integer></dict>"
        "<key>list</key><array><integer>1</integer><real>2.5</real><data>AAE=</data></array></dict></plist>");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(OSDynamicCast(OSString, d->getObject("name"))->isEqualTo("zkvdisp"));
    EXPECT_TRUE(OSDynamicCast(OSBoolean, d->getObject("on"))->isTrue());
    const auto* size = OSDynamicCast(OSDictionary, d->getObject("size"));
    // 4294967296 is 2 to the power of 32, the first value that does not fit in 32 bits, so a
    // parser that cut integers to that width would give 0 here.
    EXPECT_EQ(OSDynamicCast(OSNumber, size->getObject("width"))->unsigned64BitValue(), 4294967296ull);
    // Of the three elements only the integer becomes an object. The others are skipped without
    // failing the whole list, so later elements would move to lower indexes.
    EXPECT_EQ(OSDynamicCast(OSArray, d->getObject("list"))->getCount(), 1u) << "reals and data are left out";
    d->release();
}

TEST(KernelPersonalityTest, WhatIsNotADictionaryOrNestsTooDeepIsRefused) {
    // Well formed, with a dictionary at the root and every array closed, so its 40 levels of
    // nesting are the one reason left to refuse it.
    std::string deep = "<plist><dict><key>a</key>";
    for (int i = 0; i < 40; ++i) deep += "<array>";
    for (int i = 0; i < 40; ++i) deep += "</array>";
    deep += "</dict></plist>";
    for (const std::string& text :
         {std::string(), std::string("not a plist"), std::string("<plist><array><true/></array></plist>"), deep})
        EXPECT_EQ(OSDictionaryFromPropertyList(text), nullptr) << text.substr(0, 40);
}

TEST(KernelServiceTest, PersonalityStartsBelowItsProviderAndUserClientsFollowTheClassProperty) {
    events().clear();
    OSDictionary* p = personality("TestProvider", "IOResources", "TestClient");
    // The personality may be released as soon as the service has started; the service goes on
    // finding its IOUserClientClass later in this test.
    IOService* service = IOService::startPersonality(p);
    p->release();
    ASSERT_NE(service, nullptr);
    service->registerService();
    EXPECT_EQ(service->getPath(), "IOService:/IOResources/TestProvider");
    // Every service is an IOService, so it is not fixed which one comes back; the test only asks
    // for some match. A copy call returns a reference, hence the release.
    IOService* found = IOService::copyMatchingService("IOService");
    ASSERT_NE(found, nullptr);
    found->release();
    found = IOService::copyMatchingService("TestProvider");
    EXPECT_EQ(found, service);
    found->release();

    IOUserClient* client = nullptr;
    // The class to make is not passed in: it comes from the IOUserClientClass property of the
    // service. The 7 is the owning task, which the client keeps.
    ASSERT_EQ(service->newUserClient(7, nullptr, 0, nullptr, &client), kIOReturnSuccess);
    EXPECT_EQ(client->getOwningTask(), 7u);
    EXPECT_EQ(client->getProvider(), service);

    // A provider of another class: the client refuses to start and is not kept.
    OSDictionary* other = personality("IOService", "IOResources", "TestClient");
    // This service is a bare IOService, so TestClient::start fails its cast and returns false.
    IOService* plain = IOService::startPersonality(other);
    other->release();
    ASSERT_NE(plain, nullptr);
    IOUserClient* refused = nullptr;
    EXPECT_NE(plain->newUserClient(7, nullptr, 0, nullptr, &refused), kIOReturnSuccess);
    EXPECT_EQ(refused, nullptr);
    // The refused client must not stay behind as a child of the service.
    EXPECT_TRUE(plain->copyChildEntries().empty());
    plain->terminate();
    plain->release();

    // Ending the service ends its clients first.
    service->terminate();
    // The pointer can still be read after the termination because the test holds the reference it
    // got from newUserClient.
    EXPECT_TRUE(client->isInactive());
    EXPECT_EQ(IOService::copyMatchingService("TestProvider"), nullptr);
    client->release();
    service->release();
    // The free comes last because it waits for the release just above, not for terminate. The
    // refused client logged nothing: it never started, so its stop was not called.
    EXPECT_THAT(events(), ElementsAre("client stop", "provider stop", "provider free"));
}

TEST(KernelServiceTest, PersonalityWithoutProviderOrClassStartsNothing) {
    // The first personality names a provider that does not exist, the second a class that does not
    // exist. Each has only that one flaw.
    for (auto* p : {personality("TestProvider", "NoSuchProvider"), personality("NoSuchClass", "IOResources")}) {
        EXPECT_EQ(IOService::startPersonality(p), nullptr);
        p->release();
    }
}

TEST(KernelServiceTest, PowerCallsAreRecorded) {
    // Made and initialised by hand, without a provider or a start: the power calls are recorded
    // all the same.
    IOService* s = new TestProvider;
    s->init();
    IOPMPowerState states[3] = {};
    for (auto& st : states) st.version = kIOPMPowerStateVersion1;
    s->PMinit();
    s->joinPMtree(s);
    // With no table registered there is no state to change to, so even state 1 is refused.
    EXPECT_EQ(s->changePowerStateTo(1), kIOReturnBadArgument) << "no power table yet";
    EXPECT_EQ(s->registerPowerDriver(s, states, 3), kIOReturnSuccess);
    EXPECT_EQ(s->changePowerStateTo(2), kIOReturnSuccess);
    EXPECT_EQ(s->currentPowerState(), 2u);
    // Three states have the numbers 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(s->changePowerStateTo(3), kIOReturnBadArgument);
    s->PMstop();
    using C = IOPMCall;
    // Requests are recorded whether or not they are accepted. Only the accepted change to 2 is
    // followed by SetPowerState; the refused ones to 1 and 3 stand alone. The number beside
    // RegisterDriver is the count of states.
    EXPECT_THAT(s->recordedPowerCalls(),
                ElementsAre(C{C::Init, 0}, C{C::JoinTree, 0}, C{C::ChangeStateTo, 1}, C{C::RegisterDriver, 3},
                            C{C::ChangeStateTo, 2}, C{C::SetPowerState, 2}, C{C::ChangeStateTo, 3}, C{C::Stop, 0}));
    // One entry with another version is enough to have the whole table refused.
    states[1].version = 2;
    EXPECT_EQ(s->registerPowerDriver(s, states, 3), kIOReturnBadArgument);
    s->release();
}

TEST(KernelUserClientTest, DispatchRefusesArgumentsThatDoNotMatchBeforeTheMethodRuns) {
    TestClient* client = new TestClient;
    // The client is given a task but no provider and is not started, as the argument checks need
    // neither.
    client->initWithTask(1, nullptr, 0, nullptr);
    // Each row sets the four counts and the expected answer. Most refusals differ from the
    // accepted row of selector 0 in a single count, so a failure points at the check that is
    // missing. The second row of selector 1 shows that a variable structure size may also be 0.
    struct Case {
        uint32_t selector;
        uint32_t scalarsIn;
        uint32_t structIn;
        uint32_t scalarsOut;
        uint32_t structOut;
        IOReturn expected;
    } cases[] = {
        {0, 1, 0, 0, 8, kIOReturnSuccess},     {0, 0, 0, 0, 8, kIOReturnBadArgument},
        {0, 2, 0, 0, 8, kIOReturnBadArgument}, {0, 1, 4, 0, 8, kIOReturnBadArgument},
        {0, 1, 0, 1, 8, kIOReturnBadArgument}, {0, 1, 0, 0, 4, kIOReturnBadArgument},
        {1, 0, 100, 0, 8, kIOReturnSuccess},   {1, 0, 0, 0, 8, kIOReturnSuccess},
        {2, 0, 0, 0, 0, kIOReturnUnsupported},
    };
    for (const auto& c : cases) {
        // The buffers are as large as the largest counts in the table, two scalars and 100 bytes,
        // so a call that got past the checks would still read inside them.
        UInt64 scalars[2] = {42, 43};
        UInt8 in[100] = {};
        UInt8 out[8] = {};
        UInt64 scalarOut[1] = {};
        IOExternalMethodArguments args = {};
        args.scalarInput = scalars;
        args.scalarInputCount = c.scalarsIn;
        args.structureInput = in;
        args.structureInputSize = c.structIn;
        args.scalarOutput = scalarOut;
        args.scalarOutputCount = c.scalarsOut;
        args.structureOutput = out;
        args.structureOutputSize = c.structOut;
        const int before = TestClient::calls;
        EXPECT_EQ(client->externalMethod(c.selector, &args, nullptr, nullptr, nullptr), c.expected) << c.selector;
        // The return value alone would not show when the check was made. The counter does: a
        // refused call must leave it unchanged, an accepted one adds exactly 1.
        EXPECT_EQ(TestClient::calls - before, c.expected == kIOReturnSuccess ? 1 : 0) << c.selector;
    }
    client->release();
}

TEST(KernelMemoryTest, RangesStayInsideAndKeepTheirMemory) {
    IOBufferMemoryDescriptor* buffer = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 100);
    ASSERT_NE(buffer, nullptr);
    const UInt8 ones[4] = {1, 1, 1, 1};
    // Offset 98 plus 4 bytes would reach 102 in a buffer of 100, so only bytes 98 and 99 are
    // written and the result is 2.
    EXPECT_EQ(buffer->writeBytes(98, ones, 4), 2u) << "writes stop at the end";
    // 50 + 51 is 101, one byte beyond the end. A range that does not fit is refused, not shortened
    // as a write is.
    EXPECT_EQ(IODeviceMemory::withSubRange(buffer, 50, 51), nullptr);
    // A start beyond the end is refused even when the length is 0.
    EXPECT_EQ(IODeviceMemory::withSubRange(buffer, 101, 0), nullptr);
    IODeviceMemory* range = IODeviceMemory::withSubRange(buffer, 90, 10);
    ASSERT_NE(range, nullptr);
    // Both releases come before the map is read, so the memory lives on only through the
    // references that the map and the range hold.
    IOMemoryMap* map = range->map();
    range->release();
    buffer->release();
    // The map holds the range and the range its buffer.
    const UInt8* bytes = static_cast<const UInt8*>(map->getAddress());
    EXPECT_EQ(map->getLength(), 10u);
    EXPECT_EQ(bytes[0], 0) << "buffers start zeroed";
    // The range starts at 90, so its byte 8 is byte 98 of the buffer, the first one written above.
    EXPECT_EQ(bytes[8], 1);
    map->release();
}

TEST(KernelMemoryTest, AllocationsBeyondTheLimitFail) {
    // The limit is one setting for the whole process, so it is kept here and put back at the end
    // for the tests that follow.
    const UInt64 limit = os::kernel::bufferAllocationLimit();
    EXPECT_EQ(IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, limit + 1), nullptr);
    EXPECT_EQ(IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 0), nullptr);
    // The largest possible size, where adding to it for rounding or alignment would wrap round to
    // a small number.
    EXPECT_EQ(IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, UINT64_MAX), nullptr);
    os::kernel::setBufferAllocationLimit(4096);
    EXPECT_EQ(IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 4097), nullptr);
    // A size equal to the limit is still allowed. The third argument is the alignment, checked
    // through the address below.
    IOBufferMemoryDescriptor* ok = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 4096, 4096);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ok->getBytesNoCopy()) % 4096, 0u);
    ok->release();
    os::kernel::setBufferAllocationLimit(limit);
}

// Timers run on the machine's clock; these tests drive it by hand.
class KernelTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock is in place before the work loop is made, and TearDown releases the
        // loop before the system clock returns, so the loop lives wholly on the manual clock.
        clock_ = os::sim::simMachine().useManualClock();
        loop_ = IOWorkLoop::workLoop();
        ASSERT_NE(loop_, nullptr);
    }
    void TearDown() override {
        loop_->release();
        os::sim::simMachine().useSystemClock();
    }
    // Advances the clock and waits (bounded) until the count reaches n.
    bool advanceUntil(std::atomic<int>& count, int n) {
        // Goes in steps of 1 ms because a timer that re-arms itself does so only once its action
        // has run. The real sleep gives the loop's thread time for that. After 5000 steps it gives
        // up and returns false.
        for (int i = 0; i < 5000 && count < n; ++i) {
            clock_->advance(1ms);
            std::this_thread::sleep_for(1ms);
        }
        return count >= n;
    }

    std::shared_ptr<os::ManualClock> clock_;
    IOWorkLoop* loop_ = nullptr;
};

// Owner object for the timer action. Its fields are atomic because the action runs on the loop's
// thread while the test reads and sets them.
struct Counter : OSObject {
    std::atomic<int> fired{0};
    std::atomic<bool> rearm{false};
    static void action(OSObject* owner, IOTimerEventSource* sender) {
        auto* c = static_cast<Counter*>(owner);
        ++c->fired;
        // Arms the timer again from inside its own action, which the timer has to allow.
        if (c->rearm) sender->setTimeoutMS(16);
    }
};

TEST_F(KernelTimerTest, TimerFiresOnTheMachineClockOnlyWhenArmedEnabledAndInALoop) {
    Counter owner;
    IOTimerEventSource* timer = IOTimerEventSource::timerEventSource(&owner, &Counter::action);
    // Armed for 16 ms before it belongs to a loop. The clock then passes that time and nothing may
    // fire; the real sleep lets a wrong firing show itself.
    timer->setTimeoutMS(16);
    clock_->advance(20ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(owner.fired, 0) << "not in a loop";
    ASSERT_EQ(loop_->addEventSource(timer), kIOReturnSuccess);
    // Adding a source that is already in the loop is refused.
    EXPECT_EQ(loop_->addEventSource(timer), kIOReturnBadArgument);
    // Nothing arms the timer again after the add, so this firing comes from the timeout that was
    // set before it.
    ASSERT_TRUE(advanceUntil(owner.fired, 1));
    EXPECT_FALSE(timer->isArmed()) << "a timeout fires once";

    owner.rearm = true;
    timer->setTimeoutMS(16);
    // The count stands at 1 before this. The timeout set here brings it to 2, and the action's own
    // re-arming to 3 and 4.
    ASSERT_TRUE(advanceUntil(owner.fired, 4)) << "an action that re-arms keeps the timer running";
    // Switched off before the cancel, so that an action that starts later does not arm the timer
    // again.
    owner.rearm = false;
    timer->cancelTimeout();
    const int after = owner.fired;
    // 100 ms is more than six periods of 16 ms, so a timer that had gone on would have come due
    // again.
    clock_->advance(100ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_LE(owner.fired - after, 1) << "at most the tick in flight when cancelled";

    timer->setTimeoutMS(16);
    // Disabled while a timeout is pending: the time passes, but the action is not called.
    timer->disable();
    const int disabled = owner.fired;
    clock_->advance(100ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(owner.fired, disabled);
    EXPECT_EQ(loop_->removeEventSource(timer), kIOReturnSuccess);
    EXPECT_EQ(loop_->removeEventSource(timer), kIOReturnBadArgument);
    timer->release();
}

// Holds its action at a known point. The action reports through entered, waits until the test sets
// release, and marks finished as its last step.
struct Blocker : OSObject {
    std::promise<void> entered;
    std::promise<void> release;
    // Made from the promise above it, and members are initialised in the order they are declared,
    // so it has to stay below release.
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<bool> finished{false};
    static void action(OSObject* owner, IOTimerEventSource*) {
        auto* b = static_cast<Blocker*>(owner);
        // A promise can be set only once, so a Blocker is good for one run of the action.
        b->entered.set_value();
        b->released.wait();
        b->finished = true;
    }
};

TEST_F(KernelTimerTest, CancelWaitsForTheRunningAction) {
    Blocker owner;
    IOTimerEventSource* timer = IOTimerEventSource::timerEventSource(&owner, &Blocker::action);
    loop_->addEventSource(timer);
    timer->setTimeoutMS(16);
    clock_->advance(16ms);
    // The cancel must find the action already running; before that it would merely drop a pending
    // timeout and prove nothing.
    ASSERT_EQ(owner.entered.get_future().wait_for(5s), std::future_status::ready);
    // Runs on a thread of its own because the cancel blocks until the action ends, and this thread
    // has to let the action go on. It returns the flag as it was right after the cancel came back.
    auto cancelled = std::async(std::launch::async, [&] {
        timer->cancelTimeout();
        return owner.finished.load();
    });
    // Give the cancel time to reach its wait; it must not return before the action.
    std::this_thread::sleep_for(50ms);
    owner.release.set_value();
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(cancelled.get()) << "cancel returned while the action still ran";
    loop_->removeEventSource(timer);
    timer->release();
}

// Detects whether a timer action and a gate command ever run at the same time. Both go through
// enter, which counts who is inside.
struct Gated : OSObject {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> fired{0};
    void enter() {
        // The increment gives the new count, so 2 means another thread is inside. The sleep keeps
        // each visit long enough for an overlap to be seen, and the flag then stays set.
        if (++inside > 1) overlapped = true;
        std::this_thread::sleep_for(1ms);
        --inside;
    }
    static void tick(OSObject* owner, IOTimerEventSource* sender) {
        auto* g = static_cast<Gated*>(owner);
        g->enter();
        ++g->fired;
        sender->setTimeoutMS(1);
    }
    static IOReturn command(OSObject* owner, void*, void*, void*, void*) {
        static_cast<Gated*>(owner)->enter();
        return kIOReturnSuccess;
    }
};

TEST_F(KernelTimerTest, CommandGateRunsSerialisedWithTimerActions) {
    Gated owner;
    IOCommandGate* gate = IOCommandGate::commandGate(&owner, &Gated::command);
    // Without a loop there is nothing to serialise with, so the command is turned away.
    EXPECT_EQ(gate->runCommand(), kIOReturnNotReady) << "a gate in no loop";
    loop_->addEventSource(gate);
    IOTimerEventSource* timer = IOTimerEventSource::timerEventSource(&owner, &Gated::tick);
    loop_->addEventSource(timer);
    timer->setTimeoutMS(1);
    // Commands come from a second thread while the timer ticks on the loop's thread. 200 commands
    // of at least 1 ms each last long enough for the two to compete.
    auto commands = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) gate->runCommand();
    });
    ASSERT_TRUE(advanceUntil(owner.fired, 50));
    ASSERT_EQ(commands.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(owner.overlapped);
    // The sources are cancelled, removed and released while owner still exists, as their actions
    // use it without owning it.
    timer->cancelTimeout();
    loop_->removeEventSource(timer);
    loop_->removeEventSource(gate);
    timer->release();
    gate->release();
}

// Logs the calls a framebuffer makes to the graphics stack, in order. For events it keeps the
// number and ignores the pointer.
class RecordingStack : public os::kernel::GraphicsStack {
public:
    void framebufferStarted(IOFramebuffer*) override { log.push_back("started"); }
    void framebufferStopping(IOFramebuffer*) override { log.push_back("stopping"); }
    void connectionChanged(IOFramebuffer*) override { log.push_back("connection"); }
    void notificationDelivered(IOFramebuffer*, IOIndex event, void*) override {
        log.push_back("event " + std::to_string(event));
    }
    std::vector<std::string> log;
};

TEST(KernelFramebufferTest, BaseAnswersUnsupportedAndPassesEventsToTheGraphicsStack) {
    RecordingStack stack;
    // The stack is a local object, so the simulated machine's own one has to be put back before
    // this test ends.
    os::kernel::setGraphicsStack(&stack);
    IOFramebuffer* fb = new IOFramebuffer;
    fb->init();
    ASSERT_TRUE(fb->attach(IOService::getResourceService()));
    ASSERT_TRUE(fb->start(IOService::getResourceService()));
    EXPECT_NE(fb->getWorkLoop(), nullptr);
    // Its address also serves below as the argument of the notification, to check that the same
    // pointer is recorded.
    uintptr_t value = 0;
    EXPECT_EQ(fb->getAttribute(kIOPowerAttribute, &value), kIOReturnUnsupported);
    EXPECT_EQ(fb->getAttributeForConnection(0, kConnectionEnable, &value), kIOReturnUnsupported);
    EXPECT_EQ(fb->registerForInterruptType(kIOFBVBLInterruptType, nullptr, nullptr, nullptr, nullptr),
              kIOReturnUnsupported);
    EXPECT_EQ(fb->getConnectionCount(), 1u);
    EXPECT_FALSE(fb->hasDDCConnect(0));
    EXPECT_EQ(fb->open(), kIOReturnSuccess);
    EXPECT_TRUE(fb->isOpen());
    fb->deliverFramebufferNotification(kIOFBNotifyDisplayModeDidChange, &value);
    // Called directly, with the framebuffer as its first argument, in place of a real connection
    // interrupt.
    IOFramebuffer::connectChangeInterrupt(fb, nullptr);
    EXPECT_EQ(fb->connectChangeCount(), 1u);
    EXPECT_THAT(fb->recordedNotifications(),
                ElementsAre(os::kernel::FramebufferNotification{kIOFBNotifyDisplayModeDidChange, &value}));
    fb->terminate();
    fb->release();
    // Put back only after the terminate, so that the stopping call still reaches the recording
    // stack.
    os::kernel::setGraphicsStack(&os::sim::simMachine().simIOKit().graphics());
    // Opening the framebuffer and the refused attribute calls leave no entry.
    EXPECT_THAT(stack.log, ElementsAre("started", "event 2", "connection", "stopping"));
}

}  // namespace
