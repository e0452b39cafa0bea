// The floor of the start-up benchmark: a program linked with the same JUCE modules as the
// workstation that reads one JSON line from its input and answers it with one line.
#include <juce_events/juce_events.h>

#include <iostream>
#include <string>

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::string line;

    if (! std::getline (std::cin, line))
        return 1;

    const auto request = juce::JSON::parse (juce::String::fromUTF8 (line.c_str()));
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("reply", juce::JSON::toString (request, true));
    std::cout << juce::JSON::toString (juce::var (reply), true) << std::endl;
    return 0;
}
