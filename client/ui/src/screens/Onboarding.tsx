// Onboarding: welcome, the new phrase and its check, restore, the device
// passcode, getting a name and the first question about notifications.
// This file is the order of the steps; each step is drawn by its own part
// (OnboardingSteps.tsx).
import { useMemo, useState } from 'preact/hooks';
import { Brand } from '../components/common';
import { useSetup } from '../components/setup';
import { checkPositions } from '../text';
import { ConfirmStep, NameStep, NotifyStep, PasscodeStep, PhraseStep, RestoreStep, WelcomeStep } from './OnboardingSteps';

type Step = 'start' | 'phrase' | 'confirm' | 'restore' | 'pass' | 'name' | 'notify';

export function Onboarding({ site, onDone }: { site: string; onDone: () => void }) {
  const [step, setStep] = useState<Step>('start');
  const [phrase, setPhrase] = useState('');
  const [answers, setAnswers] = useState(['', '', '']);
  // Check positions are drawn once per phrase: going back to the words and
  // forward again asks the same three.
  const positions = useMemo(() => checkPositions(), [phrase]);
  const words = phrase ? phrase.split(' ') : [];
  const setup = useSetup();

  // After the vault is made: the name, keys and tokens; "Try again" runs it
  // anew from where it stopped.
  const finishSetup = async () => {
    setStep('name');
    if (await setup.run()) setStep('notify');
  };

  return (
    <main class="onboard">
      <Brand />
      {step === 'start' && (
        <WelcomeStep site={site}
          onCreate={(p) => {
            setPhrase(p);
            setAnswers(['', '', '']);
            setStep('phrase');
          }}
          onRestore={() => setStep('restore')} />
      )}
      {step === 'phrase' && <PhraseStep words={words} onNext={() => setStep('confirm')} />}
      {step === 'confirm' && (
        <ConfirmStep words={words} positions={positions} answers={answers} onAnswers={setAnswers}
          onBack={() => setStep('phrase')} onNext={() => setStep('pass')} />
      )}
      {step === 'restore' && (
        <RestoreStep onBack={() => setStep('start')}
          onNext={(p) => {
            setPhrase(p);
            setStep('pass');
          }} />
      )}
      {step === 'pass' && <PasscodeStep phrase={phrase} onCreated={() => void finishSetup()} />}
      {step === 'name' && <NameStep setup={setup} onRetry={() => void finishSetup()} />}
      {step === 'notify' && <NotifyStep onDone={onDone} />}
    </main>
  );
}
